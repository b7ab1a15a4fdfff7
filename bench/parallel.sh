#!/usr/bin/env bash
# Wall time of the whole counting job (count, sort, reduce) on one read set:
#   - the single-process pipeline readtally -f | LC_ALL=C sort | sumweights;
#   - scripts/parallel-count with N = 1, 2, 4 and the number of cores, with
#     the speed-up over N = 1;
#   - jellyfish count -C -m K -t N plus jellyfish dump -c -t, same N.
# Usage: bash bench/parallel.sh [READS]   (default 4000000 reads of 100 bases)
# Needs a Release build in build/ and jellyfish (scripts/install-deps --bench).
# Scratch files (several GB) go to a folder under $TMPDIR, removed at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
reads=${1:-4000000}
len=100
genome=5000000
seed=1
k=15
cores=$(nproc)
bin=build/bin

for tool in readtally sumweights simreads; do
  [ -x "$bin/$tool" ] || { echo "parallel.sh: $bin/$tool missing; build first" >&2; exit 1; }
done
command -v jellyfish >/dev/null || { echo "parallel.sh: jellyfish missing (scripts/install-deps --bench)" >&2; exit 1; }
PATH="$PWD/$bin:$PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-parallel.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

echo "simreads -n $reads -l $len -g $genome -s $seed > reads.fq"
simreads -n "$reads" -l "$len" -g "$genome" -s "$seed" >"$work/reads.fq"
echo "input: $(stat -c %s "$work/reads.fq") bytes, k = $k, $cores cores"
echo

ns=(1 2 4)
[ "$cores" -gt 4 ] && ns+=("$cores")

printf '%-44s %4s %9s %9s %12s\n' job N "wall s" speed-up "out lines"
row() { printf '%-44s %4s %9s %9s %12s\n' "$@"; }

t0=$(now)
readtally -k "$k" -f "$work/reads.fq" 2>/dev/null | LC_ALL=C sort -T "$work" | sumweights >"$work/single.tsv"
t1=$(now)
row "readtally | sort | sumweights" 1 "$(secs "$t0" "$t1")" - "$(wc -l <"$work/single.tsv")"

base=
for n in "${ns[@]}"; do
  t0=$(now)
  TMPDIR=$work scripts/parallel-count -k "$k" -j "$n" -f "$work/reads.fq" 2>/dev/null >"$work/par.tsv"
  t1=$(now)
  s=$(secs "$t0" "$t1")
  [ -n "$base" ] || base=$s
  row "parallel-count -j N" "$n" "$s" "$(awk -v b="$base" -v s="$s" 'BEGIN { printf "%.2f", b / s }')" \
    "$(wc -l <"$work/par.tsv")"
  rm -f "$work/par.tsv"
done

base=
for n in "${ns[@]}"; do
  t0=$(now)
  jellyfish count -C -m "$k" -s 100M -t "$n" -o "$work/mers.jf" "$work/reads.fq"
  jellyfish dump -c -t "$work/mers.jf" >"$work/jf.tsv"
  t1=$(now)
  s=$(secs "$t0" "$t1")
  [ -n "$base" ] || base=$s
  row "jellyfish count -C -t N + dump -c -t" "$n" "$s" \
    "$(awk -v b="$base" -v s="$s" 'BEGIN { printf "%.2f", b / s }')" "$(wc -l <"$work/jf.tsv")"
  rm -f "$work/mers.jf" "$work/jf.tsv"
done
