#!/usr/bin/env bash
# make-big.sh: the large read set of the scale benchmarks, made here by ART.
#
#   bash bench/make-big.sh [DIR]     (DIR defaults to $BIG_DIR, else
#                                     build/bench-data/big)
#
# The genomes are every reference that Debian's ragout-examples ships
# (20 sequences, 48.2 Mb together); ART's HiSeq 2000 profile (HS20) gives
# 100-base single reads at 8x, once for each of the seeds 3001 to 3010:
# DIR/part-01.fq to DIR/part-10.fq, about 3.86 M reads and 0.95 GB each,
# 9.5 GB in all (38.6 M reads, 494 M distinct canonical 31-mers). Parts
# already made are kept; JOBS (default 5) runs of ART go at once.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

dir=${1:-${BIG_DIR:-$data/big}}
refs=/usr/share/doc/ragout/examples
need_tools art_illumina
ls "$refs"/*/references/*.fasta.gz >/dev/null 2>&1 || die "no genomes under $refs; run: bash scripts/install-deps --bench"
mkdir -p "$dir"
if [ ! -s "$dir/genomes.fa" ]; then
  for f in "$refs"/*/references/*.fasta.gz; do zcat "$f"; done >"$dir/genomes.fa.part"
  mv "$dir/genomes.fa.part" "$dir/genomes.fa"
fi

make_part() {  # make_part DIR I
  local out
  out=$(printf '%s/part-%02d' "$1" "$2")
  [ -s "$out.fq" ] && return 0
  art_illumina -ss HS20 -i "$1/genomes.fa" -l 100 -f 8 -rs $((3000 + $2)) -na -q -o "$out.tmp" >/dev/null
  mv "$out.tmp.fq" "$out.fq"
}
export -f make_part
seq 1 10 | xargs -P "${JOBS:-5}" -I{} bash -c 'make_part "$0" "$1"' "$dir" {}
ls -l "$dir"/part-*.fq
