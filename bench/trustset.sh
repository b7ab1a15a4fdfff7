#!/usr/bin/env bash
# Figures of the trusted k-mer set at k = 15 on simulated reads:
#   - tab_file_load MB/s over an exact count file of the reads,
#   - bitmap file write and read MB/s (into an empty set, merging into a
#     non-empty one, and the every-bit-set worst case),
#   - rolling queries per second over every window of the reads,
#   - trustcheck's wall time and peak memory: its set is 128 MiB; saving a
#     bitmap adds the writer's 128 MiB image, nothing else should show.
# Usage: bash bench/trustset.sh [READS]   (default 4000000 reads of 100 bases)
# Needs a release build in build/ (cmake -S . -B build -DQT_BENCH=ON && cmake --build build)
# and GNU time (/usr/bin/time, Debian package time) for the memory figures.
set -euo pipefail
cd "$(dirname "$0")/.."
reads=${1:-4000000}
bin=build/bin
tools=build/tools
cmake -S . -B build -DQT_BENCH=ON >/dev/null
cmake --build build --target trustset_bench trustcheck simreads >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== $reads reads of 100 bases from a 5 Mb genome, k = 15, cutoff 3"
"$tools/simreads" -n "$reads" -l 100 -g 5000000 -s 1 > "$work/reads.fq"
"$tools/trustset_bench" counts -k 15 "$work/reads.fq" > "$work/counts.tsv"
echo "reads: $(du -m "$work/reads.fq" | cut -f1) MB; counts: $(wc -l < "$work/counts.tsv") lines, $(du -m "$work/counts.tsv" | cut -f1) MB"
"$tools/trustset_bench" run -k 15 -c 3 "$work/reads.fq" "$work/counts.tsv" "$work/bench.bits"

echo "== trustcheck (wall time, peak resident memory)"
measure() {
  local what=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err"
    read -r secs kib < "$work/time"
    awk -v w="$what" -v s="$secs" -v k="$kib" \
      'BEGIN { printf "%s: %.2f s, peak %.1f MiB (set 128 MiB + %.1f MiB)\n", w, s, k / 1024, k / 1024 - 128 }'
  else
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > "$work/out" 2> "$work/err"
    t1=$(date +%s.%N)
    awk -v w="$what" -v a="$t0" -v b="$t1" 'BEGIN { printf "%s: %.2f s (no /usr/bin/time: memory not measured)\n", w, b - a }'
  fi
}
measure "load counts only" "$bin/trustcheck" -k 15 -c 3 -t "$work/counts.tsv"
measure "load counts, save bitmap" "$bin/trustcheck" -k 15 -c 3 -t "$work/counts.tsv" -o "$work/set.bits"
measure "load bitmap only" "$bin/trustcheck" -k 15 -b "$work/set.bits"
measure "load bitmap, check reads" "$bin/trustcheck" -k 15 -b "$work/set.bits" -f "$work/reads.fq"
tail -n 1 "$work/err"
lines=$(wc -l < "$work/out")
echo "checked $lines reads; one line each on stdout"
