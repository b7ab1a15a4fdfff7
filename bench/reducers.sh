#!/usr/bin/env bash
# Line rates of sumweights and sumcounts beside awk and datamash doing the
# same reductions of adjacent equal keys on the same sorted input, in one run.
#
#   bash bench/reducers.sh [LINES]     (default 10000000; needs a build with -DQT_BENCH=ON)
#
# The input comes from build/tools/keyvalgen: 15-mer keys in byte order, each
# on 1 to 3 adjacent lines, three-decimal weights or integer counts. Each
# command reads the file on standard input and writes a file; the best wall
# time of 3 runs counts. Every output is compared with the reducer's.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BUILD:-build}/bin
tools=${BUILD:-build}/tools
lines=${1:-10000000}
for tool in "$tools/keyvalgen" "$bin/sumweights" "$bin/sumcounts"; do
  [ -x "$tool" ] || { echo "bench/reducers.sh: $tool is missing; build first (with -DQT_BENCH=ON)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/reducers-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$tools/keyvalgen" -n "$lines" -s 1 > "$work/weights.tsv"
"$tools/keyvalgen" -n "$lines" -s 2 -c > "$work/counts.tsv"
echo "input: $lines sorted lines each; weights $(stat -c %s "$work/weights.tsv") bytes," \
  "counts $(stat -c %s "$work/counts.tsv") bytes; $(nproc) cores, one used"

# The streaming reduction in awk: adjacent keys only, one line per run.
awk_prog='$1 != k { if (NR > 1) print k "\t" s; k = $1; s = 0 } { s += $2 } END { if (NR > 0) print k "\t" s }'

# best_seconds INPUT OUTPUT COMMAND...: the best wall time of 3 runs.
best_seconds() {
  local in=$1 out=$2 best="" t0 t1 s
  shift 2
  for _ in 1 2 3; do
    t0=$(date +%s%N)
    "$@" < "$in" > "$out"
    t1=$(date +%s%N)
    s=$(( t1 - t0 ))
    if [ -z "$best" ] || [ "$s" -lt "$best" ]; then best=$s; fi
  done
  echo "$best"
}

# row NAME NS [BASE_NS REDUCER NOTE]: one line of figures.
row() {
  awk -v name="$1" -v ns="$2" -v base="${3:-0}" -v red="${4:-}" -v note="${5:-}" -v n="$lines" 'BEGIN {
    printf "%-26s %8.3f s %12.0f lines/s", name, ns / 1e9, n * 1e9 / ns
    if (base > 0) printf "   %s %.1fx as fast (%s)", red, ns / base, note
    printf "\n"
  }'
}

# run_set KIND REDUCER: times the reducer and each peer on the KIND input.
run_set() {
  local kind=$1 reducer=$2 in="$work/$1.tsv" ref="$work/$1.out" ns
  ns=$(best_seconds "$in" "$ref" "$bin/$reducer")
  local base=$ns
  row "$reducer" "$ns"
  local peers=()
  local awk_is
  awk_is=$(basename "$(readlink -f "$(command -v awk)")")
  peers+=("awk ($awk_is)|awk")
  for p in mawk gawk; do
    if [ "$p" != "$awk_is" ] && command -v "$p" >/dev/null; then peers+=("$p|$p"); fi
  done
  command -v datamash >/dev/null && peers+=("datamash -g 1 sum 2|datamash")
  local p name tool same
  for p in "${peers[@]}"; do
    name=${p%%|*}
    tool=${p##*|}
    if [ "$tool" = datamash ]; then
      ns=$(best_seconds "$in" "$work/peer.out" datamash -g 1 sum 2)
    else
      ns=$(best_seconds "$in" "$work/peer.out" "$tool" "$awk_prog")
    fi
    if cmp -s "$ref" "$work/peer.out"; then same="same output"; else same="output differs"; fi
    row "$name" "$ns" "$base" "$reducer" "$same"
  done
}

echo
echo "== weights"
run_set weights sumweights
echo
echo "== counts"
run_set counts sumcounts
