#!/usr/bin/env bash
# seqin.sh: the inflaters seqin could use (zlib, libdeflate, ISA-L), in one run.
#
#   bash bench/seqin.sh      (after a Release build in build/ and
#                             bash scripts/install-deps --bench)
#
# Makes the 4M reads (as bench/peers.sh does), their gzip -1, gzip -6 and
# BGZF forms, then prints for each file the median seconds of each inflater
# over ROUNDS alternated rounds on the file held in memory, with MB/s of
# content and the ratio to zlib, and zcat and pigz -dc from the page cache
# for reference. If build/bin/count-kmers is there, also its -j 8 run on
# each form and the ratio to the plain file.
#
# Environment:
#   BUILD=build        build folder holding bin/ and tools/
#   BENCH_DIR=...      scratch folder for reads and their compressed forms
#                      [BUILD/bench-data]; made once and reused
#   READS=4000000      reads of 100 bases (simreads, 5 Mb random genome)
#   ROUNDS=3           alternated rounds; the median counts
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
rounds=${ROUNDS:-3}

need_built "build first (inflate_bench needs libdeflate-dev: bash scripts/install-deps --bench)" simreads inflate_bench
need_tools pigz
make_reads
for level in 1 6; do
  if [ ! -s "$reads.gz$level" ]; then
    echo "gzip -$level of $reads" >&2
    gzip -"$level" -c "$reads" >"$reads.gz$level.part"
    mv "$reads.gz$level.part" "$reads.gz$level"
  fi
done
if [ ! -s "$reads.bgzf" ]; then
  echo "BGZF of $reads" >&2
  "$tools/inflate_bench" bgzf "$reads" "$reads.bgzf.part"
  mv "$reads.bgzf.part" "$reads.bgzf"
fi

echo "== inflaters on the file in memory (median of $rounds alternated rounds)"
"$tools/inflate_bench" time "$rounds" "$reads" "$reads.gz1" "$reads.gz6" "$reads.bgzf"

# wall CMD...: median wall seconds of CMD over ROUNDS runs, its output and
# messages discarded; a failure stops the script with its messages.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
wall() {
  local i s t=()
  for ((i = 0; i < rounds; ++i)); do
    s=$(date +%s.%N)
    "$@" >/dev/null 2>"$err" || { cat "$err" >&2; die "failed: $*"; }
    t+=("$(awk -v a="$(date +%s.%N)" -v b="$s" 'BEGIN { print a - b }')")
  done
  printf '%s\n' "${t[@]}" | sort -g | sed -n "$(((rounds + 1) / 2))p"
}

echo "== command-line inflaters from the page cache (median of $rounds)"
for f in "$reads.gz1" "$reads.gz6" "$reads.bgzf"; do
  printf '  %-40s zcat %6.2f s   pigz -dc %6.2f s\n' "$(basename "$f")" "$(wall zcat "$f")" "$(wall pigz -dc "$f")"
done

if [ -x "$bin/count-kmers" ]; then
  echo "== count-kmers -j 8 -k 15 on each form (median of $rounds), and the ratio to the plain file"
  plain=$(wall "$bin/count-kmers" -j 8 -k 15 "$reads")
  printf '  %-40s %6.2f s\n' "$(basename "$reads")" "$plain"
  for f in "$reads.gz1" "$reads.gz6" "$reads.bgzf"; do
    t=$(wall "$bin/count-kmers" -j 8 -k 15 "$f")
    printf '  %-40s %6.2f s  %5.2fx plain\n' "$(basename "$f")" "$t" "$(awk -v a="$t" -v b="$plain" 'BEGIN { print a / b }')"
  done
fi
