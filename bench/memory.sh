#!/usr/bin/env bash
# memory.sh: peak resident memory of readtally against its table size.
#
#   bash bench/memory.sh           (after a Release build in build/)
#
# Streams simulated reads (READS of 100 bases, at least 1 GB of FASTQ by
# default) through a pipe into readtally with the default table, with -l 0.25
# and with -l 1, and prints for each the table's bytes, the peak resident set
# (GNU time) and the difference. The table is allocated once and the mid-run
# dumps keep it from growing, so the peak should be the table plus a few MB
# whatever the input size. Nothing is written to disk.
#
# Environment: BUILD=build, READS=5000000 (1.08 GB of FASTQ).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
bin=$build/bin
tools=$build/tools
nreads=${READS:-5000000}
die() { echo "memory.sh: $*" >&2; exit 1; }
for p in "$bin/readtally" "$tools/simreads" /usr/bin/time; do
  [ -x "$p" ] || die "$p is missing (build first; GNU time: bash scripts/install-deps --bench)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "input: $nreads simulated reads of 100 bases through a pipe, k = 15"
printf '  %-10s %12s %14s %14s %12s %10s\n' option "table slots" "table MB" "peak RSS MB" "extra MB" "input MB"
for l in "" "-l 0.25" "-l 1"; do
  rm -f "$work/fifo" && mkfifo "$work/fifo"
  wc -c <"$work/fifo" >"$work/bytes" &
  counter=$!
  # shellcheck disable=SC2086
  "$tools/simreads" -n "$nreads" -l 100 -g 5000000 -s 3 -q 33 |
    tee "$work/fifo" |
    /usr/bin/time -f '%M' -o "$work/rss" "$bin/readtally" -q 33 $l >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; die "readtally $l failed"; }
  wait "$counter"
  slots=$(sed -n 's/^Table size: //p' "$work/err")
  rss_kb=$(cat "$work/rss")
  bytes=$(cat "$work/bytes")
  awk -v o="${l:-default}" -v s="$slots" -v r="$rss_kb" -v b="$bytes" 'BEGIN {
    t = s * 8 / 1048576; m = r / 1024
    printf "  %-10s %12d %14.1f %14.1f %12.1f %10.0f\n", o, s, t, m, m - t, b / 1e6 }'
  grep -q ' sequences processed, ' "$work/err" || die "readtally $l wrote no report"
done
