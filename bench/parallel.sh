#!/usr/bin/env bash
# parallel.sh: parallel-count's speed-up from one host to several, in one run.
#
#   sudo bash bench/parallel.sh   (root: the hosts are network namespaces;
#                                  after a Release build in build/)
#
# Makes HOSTS ssh hosts on this machine with tests/parallel/ssh-hosts, each
# pinned to CPUS_PER_HOST cores of its own (so a host is a machine of that
# many cores; parallel-count itself, its ssh clients and the local reference
# get the cores left over), and times, in ROUNDS alternating rounds:
#   - count-kmers -j CPUS_PER_HOST here, pinned like one host (the reference);
#   - parallel-count -S h1 (one host) and -S h1,...,hHOSTS, with the input
#     sent over ssh to each host and with --shared (each host reads the file);
#   - count-kmers --part 1/65536 here, pinned like one host: a part with next
#     to no k-mers, so nearly only the reading and scanning of every read,
#     which every part does whatever the number of hosts;
# and prints the median wall time of each, the speed-up of HOSTS hosts over
# one, and the output bytes per k-mer. Every output must be byte-identical to
# the reference, or the script fails. The hosts share this machine's memory
# bus, disk cache and kernel: a real cluster's hosts do not, and its network
# is slower than this machine's loopback bridge.
#
# Environment:
#   BUILD=build           build folder holding bin/ and tools/
#   BENCH_DIR=...         scratch folder for reads and outputs [BUILD/bench-data];
#                         the reads are generated once and reused
#   READS=4000000         reads of 100 bases (simreads, 5 Mb random genome)
#   HOSTS=4               hosts of the many-host runs
#   CPUS_PER_HOST=3       cores of each host (and -j of each count-kmers)
#   ROUNDS=3              rounds of all commands in turn; medians count
#   K=15                  k-mer length
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
hosts=${HOSTS:-4}
per=${CPUS_PER_HOST:-3}
rounds=${ROUNDS:-3}
k=${K:-15}
cores=$(nproc)

need_built "$build_first" count-kmers simreads
[ "$(id -u)" -eq 0 ] || die "needs root (the hosts are network namespaces)"
[ $((hosts * per)) -lt "$cores" ] ||
  die "$hosts hosts of $per cores leave none of this machine's $cores for the client; lower HOSTS or CPUS_PER_HOST"

make_reads
work=$(mktemp -d "$data/run.XXXXXX")
work=$(cd "$work" && pwd)
trap 'tests/parallel/ssh-hosts down "$work/hosts" 2>/dev/null || true; rm -rf "$work"' EXIT

reads=$(cd "$(dirname "$reads")" && pwd)/$(basename "$reads")

cpus=()
for ((i = 0; i < hosts; i++)); do cpus+=("$((i * per))-$((i * per + per - 1))"); done
client="$((hosts * per))-$((cores - 1))"
mkdir "$work/hosts"
QT_HOSTS_CPUS="${cpus[*]}" tests/parallel/ssh-hosts up "$work/hosts" "$hosts" "$build" $$
many=$(seq -s, -f 'h%g' 1 "$hosts")

# The commands, by name. Each host's count-kmers gets -j $per and a memory
# limit that fits this machine's memory for all hosts at once.
limit=$(awk -v h="$hosts" '/^MemAvailable:/ { printf "%.1f", $2 / 1048576 / 2 / h }' /proc/meminfo)
names=(here scan-only one-host many-hosts one-host-shared many-hosts-shared)
declare -A cmd=(
  [here]="taskset -c ${cpus[0]} $bin/count-kmers -k $k -j $per -l $limit $reads"
  [scan-only]="taskset -c ${cpus[0]} $bin/count-kmers -k $k -j $per -l $limit --part 1/65536 $reads"
  [one-host]="scripts/parallel-count -k $k -j $per -l $limit -S h1 $reads"
  [many-hosts]="scripts/parallel-count -k $k -j $per -l $limit -S $many $reads"
  [one-host-shared]="scripts/parallel-count -k $k -j $per -l $limit --shared -S h1 $reads"
  [many-hosts-shared]="scripts/parallel-count -k $k -j $per -l $limit --shared -S $many $reads"
)

run() {   # run NAME: times it once; appends the wall seconds to $work/NAME.times
  local name=$1 t0 t1
  t0=$(date +%s.%N)
  TMPDIR=$work tests/parallel/ssh-hosts exec "$work/hosts" taskset -c "$client" \
    bash -c "PATH=$PWD/$bin:\$PATH exec ${cmd[$name]}" >"$work/$name.tsv" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; die "failed: ${cmd[$name]}"; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }' >>"$work/$name.times"
  if [ "$name" != here ] && [ "$name" != scan-only ]; then
    cmp -s "$work/here.tsv" "$work/$name.tsv" || die "$name: output differs from count-kmers"
    rm -f "$work/$name.tsv"
  fi
}
median() { sort -n "$work/$1.times" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "reads: $reads ($(stat -L -c %s "$reads") bytes), k = $k; $hosts hosts of $per cores each (${cpus[*]}),"
echo "the client on cores $client of this machine's $cores; -l $limit per host; $rounds rounds, medians"
run here   # the reference output, and a warm file cache
: >"$work/here.times"
for ((r = 1; r <= rounds; r++)); do
  for name in "${names[@]}"; do run "$name"; done
done

kmers=$(wc -l <"$work/here.tsv")
printf '\n%-20s %9s  %s\n' run "wall s" command
for name in "${names[@]}"; do
  printf '%-20s %9s  %s\n' "$name" "$(median "$name")" "${cmd[$name]}"
done
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "speed-up of $hosts hosts over one, input over ssh:  $(ratio one-host many-hosts)"
echo "speed-up of $hosts hosts over one, --shared:        $(ratio one-host-shared many-hosts-shared)"
echo "one host against count-kmers here, over ssh:       $(ratio one-host here)"
echo "one host against count-kmers here, --shared:       $(ratio one-host-shared here)"
echo "reading and scanning alone, share of count-kmers:  $(ratio scan-only here)"
echo "output: $kmers k-mers, $(awk -v b="$(stat -c %s "$work/here.tsv")" -v n="$kmers" 'BEGIN { printf "%.2f", b / n }') bytes per k-mer, identical in every run"
