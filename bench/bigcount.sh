#!/usr/bin/env bash
# bigcount.sh: readtally's report past 2^31 bases.
#
#   bash bench/bigcount.sh         (after a Release build in build/; a few
#                                   minutes, nothing written to disk)
#
# Streams 22 million simulated reads of 100 bases (2.2e9 bases, beyond the
# 2^31 - 1 that a 32-bit counter holds) through a pipe into readtally -k 12,
# counts the N letters of the stream on the side, and checks the report: the
# read and base numbers equal what was generated and the non-DNA warning
# names every N. Exit status 0 when all three match.
#
# Environment: BUILD=build, READS=22000000, LEN=100.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
nreads=${READS:-22000000}
len=${LEN:-100}
need_built "build first" readtally simreads

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/fifo"
tr -cd N <"$work/fifo" | wc -c >"$work/ns" &
counter=$!

bases=$((nreads * len))
echo "streaming $nreads reads of $len bases ($bases bases; 2^31 = 2147483648) into readtally -k 12"
start=$(date +%s)
# Quality letters (offset 33, Q <= 41) and headers hold no 'N': every N the
# side counter sees is a base.
"$tools/simreads" -n "$nreads" -l "$len" -g 1000000 -s 5 -q 33 |
  tee "$work/fifo" |
  "$bin/readtally" -k 12 -q 33 >/dev/null 2>"$work/err" ||
  { tail -n 5 "$work/err" >&2; die "readtally failed"; }
wait "$counter"
echo "done in $(($(date +%s) - start)) s"

ns=$(tr -d ' ' <"$work/ns")
# The last line of reads and bases is the report (progress dots may lead it).
report=$(grep -Eo '[0-9]+ sequences processed, [0-9]+ bp scanned' "$work/err" | tail -n 1)
warning=$(grep '^WARNING: Input had .* non-DNA' "$work/err" || true)
echo "report:  $report"
echo "warning: ${warning:-none}"

fail=0
check() {  # check WHAT GOT WANT
  if [ "$2" = "$3" ]; then
    echo "  ok   $1: $2"
  else
    echo "  FAIL $1: reported $2, generated $3"
    fail=1
  fi
}
check reads "$(echo "$report" | cut -d' ' -f1)" "$nreads"
check bases "$(echo "$report" | cut -d' ' -f4)" "$bases"
check "non-DNA letters" "$(echo "$warning" | sed -n 's/^WARNING: Input had \([0-9]*\) .*/\1/p')" "$ns"
exit $fail
