#!/usr/bin/env bash
# mpi.sh: count-kmers-mpi's speed-up from one host to several, each host
# reading only its share of the input from a shared path.
#
#   sudo bash bench/mpi.sh   (root: the hosts are network namespaces; after a
#                             Release build in build/ with MPI found, and
#                             bash bench/make-big.sh)
#
# Makes 4 ssh hosts on this machine with tests/parallel/ssh-hosts, each pinned
# to CPUS_PER_HOST cores of its own (a host is a machine of that many cores),
# and times, in ROUNDS alternating rounds, count-kmers-mpi on 1, 2 and 4 of
# them (mpirun over ssh, one rank a host, -j CPUS_PER_HOST, --bind-to none:
# Open MPI would bind a lone rank to one core) on the parts of
# the big ART set, the input on a path every host sees; each run's -b output
# must equal that of one count-kmers run with the same -j and -l pinned like
# one host, or the script fails. It prints the median wall time of each, the
# speed-up over one host, the bytes sent between hosts per k-mer window (the
# program's own count) and each host's peak resident memory (GNU time,
# Debian package time) against its -l. The hosts share this machine's memory
# bus, page cache and kernel, and their network is a bridge in memory: a real
# cluster's hosts do not share, and its network is slower.
#
# Environment:
#   BUILD=build           build folder holding bin/ and tools/
#   BIG_DIR=...           the big set (bench/make-big.sh) [BUILD/bench-data/big]
#   PARTS=10              its parts counted together (part-01.fq ...)
#   SUBSET_READS=         when set, only the first that many reads of
#                         part-01.fq (a quick check of the script)
#   CPUS_PER_HOST=3       cores of each host
#   FIRST_CPU=0           host I gets the cores from FIRST_CPU + (I-1) * CPUS_PER_HOST;
#                         mpirun and the client get the cores after the last host
#   HOST_COUNTS="1 2 4"   numbers of hosts timed
#   LIMIT=                -l of each host in GB [half of the available memory
#                         shared by the most hosts, at most 8]
#   K=31                  k-mer length
#   ROUNDS=1              rounds of all runs in turn; medians count
#   REF=                  a file for count-kmers' -b output: when it exists it is
#                         taken as the reference and count-kmers is not run
#                         (it must be of the same inputs, K and build's format),
#                         else it is written there and kept for the next run
#   MPI_ARGS=             more words for mpirun, e.g. Open MPI's TCP settings
#                         ("--mca btl_tcp_eager_limit 1048576 ...")
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
per=${CPUS_PER_HOST:-3}
first=${FIRST_CPU:-0}
read -r -a counts <<<"${HOST_COUNTS:-1 2 4}"
rounds=${ROUNDS:-1}
k=${K:-31}
big=${BIG_DIR:-$data/big}
parts=${PARTS:-10}
cores=$(nproc)

need_built "$build_first (MPI found: scripts/install-deps)" count-kmers count-kmers-mpi
[ "$(id -u)" -eq 0 ] || die "needs root (the hosts are network namespaces)"
command -v mpirun >/dev/null || die "mpirun is missing; run: bash scripts/install-deps"
[ -x /usr/bin/time ] || die "GNU time is missing; run: bash scripts/install-deps --bench"
hosts=0
for n in "${counts[@]}"; do [ "$n" -le "$hosts" ] || hosts=$n; done
[ $((first + hosts * per)) -lt "$cores" ] ||
  die "$hosts hosts of $per cores from core $first leave none of this machine's $cores for mpirun; lower CPUS_PER_HOST"

inputs=()
work=$(mktemp -d "${TMPDIR:-/tmp}/mpi-bench.XXXXXX")
work=$(cd "$work" && pwd)
trap 'tests/parallel/ssh-hosts down "$work/hosts" 2>/dev/null || true; rm -rf "$work"' EXIT
if [ -n "${SUBSET_READS:-}" ]; then
  [ -s "$big/part-01.fq" ] || die "no $big/part-01.fq; run: bash bench/make-big.sh"
  head -n $((4 * SUBSET_READS)) "$big/part-01.fq" >"$work/subset.fq"
  inputs=("$work/subset.fq")
else
  for ((i = 1; i <= parts; i++)); do
    f=$(printf '%s/part-%02d.fq' "$big" "$i")
    [ -s "$f" ] || die "no $f; run: bash bench/make-big.sh"
    inputs+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
  done
fi
bytes=0
for f in "${inputs[@]}"; do bytes=$((bytes + $(stat -L -c %s "$f"))); done

ref=${REF:-}
keep_ref=false
if [ -n "$ref" ] && [ -s "$ref" ]; then keep_ref=true; fi
[ -n "$ref" ] || ref=$work/ref.bin
read -r -a mpi_args <<<"${MPI_ARGS:-}"

cpus=()
for ((i = 0; i < hosts; i++)); do cpus+=("$((first + i * per))-$((first + i * per + per - 1))"); done
client="$((first + hosts * per))-$((cores - 1))"
limit=${LIMIT:-$(awk -v h="$hosts" '/^MemAvailable:/ { l = $2 / 1048576 / 2 / h; printf "%.1f", (l > 8 ? 8 : l) }' /proc/meminfo)}
mkdir "$work/hosts"
QT_HOSTS_CPUS="${cpus[*]}" tests/parallel/ssh-hosts up "$work/hosts" "$hosts" "$build" $$
mkdir "$work/tmp"

# Peak memory of a command, in KB, appended to file $1.
peak() { local f=$1; shift; /usr/bin/time -f %M -a -o "$f" "$@"; }

run_ref() {
  local t0 t1
  ! $keep_ref || return 0
  t0=$(date +%s.%N)
  peak "$work/ref.rss" taskset -c "${cpus[0]}" "$bin/count-kmers" -k "$k" -j "$per" -l "$limit" -T "$work/tmp" \
    -b "$ref" "${inputs[@]}" 2>"$work/ref.err" || { cat "$work/ref.err" >&2; die "count-kmers failed"; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }' >>"$work/ref.times"
}

run_mpi() {  # run_mpi N: N hosts, one rank each
  local n=$1 t0 t1 list
  list=$(seq -s, -f 'h%g' 1 "$n")
  rm -f "$work/rss.$n".*
  t0=$(date +%s.%N)
  # Each rank under GNU time, its peak in a file named by its rank.
  tests/parallel/ssh-hosts exec "$work/hosts" taskset -c "$client" \
    mpirun --allow-run-as-root --bind-to none --mca plm_rsh_agent "ssh -F $work/hosts/ssh_config" --host "$list" \
    -n "$n" "${mpi_args[@]}" \
    sh -c 'exec /usr/bin/time -f "%M %U %S" -o "$0.$OMPI_COMM_WORLD_RANK" count-kmers-mpi "$@"' "$work/rss.$n" \
    -k "$k" -j "$per" -l "$limit" -T "$work/tmp" -b "$work/mpi.bin" "${inputs[@]}" \
    >/dev/null 2>"$work/mpi.$n.err" || { cat "$work/mpi.$n.err" >&2; die "count-kmers-mpi on $n hosts failed"; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }' >>"$work/mpi.$n.times"
  cmp -s "$ref" "$work/mpi.bin" || die "$n hosts: output differs from count-kmers"
  rm -f "$work/mpi.bin"
  for f in "$work/rss.$n".*; do tail -n 1 "$f"; done | sort -n | tail -n 1 | cut -d' ' -f1 >>"$work/mpi.$n.rss"
  # The ranks' processor time, user and system, summed.
  for f in "$work/rss.$n".*; do tail -n 1 "$f"; done | awk '{ s += $2 + $3 } END { printf "%.1f\n", s }' >>"$work/mpi.$n.cpu"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "input: ${#inputs[@]} file(s), $bytes bytes, k = $k; hosts of $per cores (${cpus[*]}), mpirun on $client;"
echo "-l $limit GB on each host; $rounds round(s), medians${MPI_ARGS:+; mpirun $MPI_ARGS}"
run_ref
for ((r = 1; r <= rounds; r++)); do
  for n in "${counts[@]}"; do run_mpi "$n"; done
  [ "$r" -eq 1 ] || run_ref
done

kmers=$(head -c 200 "$ref" | sed -n "s/^kmers 0*\([0-9][0-9]*\)$/\1/p" | head -n 1)
base=$(median "$work/mpi.${counts[0]}.times")
printf '\n%-22s %8s %9s %12s %14s %8s\n' run "wall s" speed-up "bytes/window" "peak RSS MB" "cpu s"
if ! $keep_ref; then
  printf '%-22s %8s %9s %12s %14s\n' "count-kmers, 1 host" "$(median "$work/ref.times")" - - \
    "$(awk '{ print int($1 / 1024) }' "$work/ref.rss" | sort -n | tail -n 1)"
fi
for n in "${counts[@]}"; do
  per_window=$(sed -n 's/.*bytes between ranks (\([0-9.]*\) a window).*/\1/p' "$work/mpi.$n.err")
  printf '%-22s %8s %9s %12s %14s %8s\n' "count-kmers-mpi, $n" "$(median "$work/mpi.$n.times")" \
    "$(awk -v a="$base" -v b="$(median "$work/mpi.$n.times")" 'BEGIN { printf "%.2f", a / b }')" "$per_window" \
    "$(awk '{ print int($1 / 1024) }' "$work/mpi.$n.rss" | sort -n | tail -n 1)" "$(median "$work/mpi.$n.cpu")"
done
echo
echo "speed-up: over count-kmers-mpi on ${counts[0]} host(s); peak RSS: the largest of any host's rank (-l $limit GB = $(awk -v l="$limit" 'BEGIN { printf "%d", l * 1024 }') MB);"
echo "cpu s: the processor time of all ranks, user and system (mpirun's and ssh's not counted)"
[ -z "$kmers" ] || echo "output: $kmers k-mers, $(stat -c %s "$ref") bytes (-b), identical in every run"
grep -h 'k-mer windows sent' "$work/mpi.${counts[-1]}.err" | sed "s/^/${counts[-1]} hosts: /"
