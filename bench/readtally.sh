#!/usr/bin/env bash
# Times readtally on simulated reads and prints reads/s and bases/s, beside
# the floor of one random table access per window (floor) and the printing
# speed against printf (printbench), and readtally on the same reads gzipped.
# bench/peers.sh adds the peer counters.
#   bash bench/readtally.sh [READS] [K]     (defaults: 1000000 reads, k 15)
# Needs a release build in build/ (cmake -S . -B build -DQT_BENCH=ON && cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
reads=${1:-1000000}
k=${2:-15}
len=100
bin=build/bin
tools=build/tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tools/simreads" -n "$reads" -l "$len" -g 5000000 -s 11 > "$work/reads.fq"
bases=$(( reads * len ))

start=$(date +%s.%N)
"$bin/readtally" -k "$k" -q 33 -f "$work/reads.fq" > "$work/counts.tsv" 2> "$work/err"
end=$(date +%s.%N)
lines=$(wc -l < "$work/counts.tsv")
awk -v s="$start" -v e="$end" -v r="$reads" -v b="$bases" -v l="$lines" -v k="$k" 'BEGIN {
  t = e - s
  printf "readtally -k %d on %d reads of 100 bases: %.2f s, %.0f reads/s, %.1f M bases/s, %d lines written\n",
         k, r, t, r / t, b / t / 1e6, l
}'
# The same reads gzip-compressed: read and inflated in the process.
gzip -1 -c "$work/reads.fq" > "$work/reads.fq.gz"
start=$(date +%s.%N)
"$bin/readtally" -k "$k" -q 33 -f "$work/reads.fq.gz" > "$work/counts-gz.tsv" 2> "$work/err-gz"
end=$(date +%s.%N)
cmp -s "$work/counts.tsv" "$work/counts-gz.tsv" || { echo "readtally on gzip wrote other counts"; exit 1; }
awk -v s="$start" -v e="$end" -v r="$reads" 'BEGIN {
  printf "readtally -f reads.fq.gz (gzip -1): %.2f s, %.0f reads/s, the same counts\n", e - s, r / (e - s)
}'
"$tools/floor" -w "$(( reads * (len - k + 1) ))" -H
"$tools/floor" -w "$(( reads * (len - k + 1) ))" -H -r 32
"$tools/printbench" -s 24 "$work"
cmp -s "$work/print.txt" "$work/printf.txt" && echo "print() and printf wrote identical bytes" ||
  { echo "print() and printf differ: $(cmp "$work/print.txt" "$work/printf.txt" 2>&1 | head -n 1)"; exit 1; }
