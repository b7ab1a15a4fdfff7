#!/usr/bin/env bash
# The compact set on simreads reads of a known genome (bench/cutoffs.sh
# measures the cutoffs over a grid of read sets; the simreads sets' cutoff
# figures are kept here too, as the compact set's runs always gave them):
#   - the suggested cutoff's genome k-mers missed and erroneous k-mers
#     trusted beside the best fixed cutoffs;
#   - the compact set at k = 21 and 31: bytes per trusted k-mer and rolling
#     queries per second beside two plain peers (compactset_bench), and
#     trustcheck's wall time and peak memory (GNU time, Debian package time).
# Usage: [SEED=n] [COMPACT=0] bash bench/compactset.sh [GENOME_BASES [COVERAGE...]]
#   defaults: a 5000000-base genome at coverages 10, 30 and 60 (reads of 100
#   bases), simreads seed 11; COMPACT=0 skips the compact set; data in
#   $BENCH_DIR (else $TMPDIR or /tmp), removed at the end.
# Needs a release build in build/ (cmake -S . -B build -DQT_BENCH=ON && cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
glen=${1:-5000000}
shift || true
covs=("$@")
[ ${#covs[@]} -gt 0 ] || covs=(10 30 60)
bin=build/bin
tools=build/tools
cmake -S . -B build -DQT_BENCH=ON >/dev/null
cmake --build build --target simreads count-kmers weighthist trustcheck compactset_bench >/dev/null
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cutoffs.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# The canonical k-mers of the genome: the genome as one read of top quality.
genome_kmers() {  # K
  { echo "@genome"; sed -n 2p "$work/genome.fa"; echo "+"; sed -n 2p "$work/genome.fa" | tr ACGT IIII; } \
    > "$work/genome.fq"
  "$bin/count-kmers" -k "$1" -f "$work/genome.fq" 2>/dev/null | cut -f1
}

# Reads COUNTS (sorted) joined with the genome's k-mers, and prints the
# missed / trusted-in-error figures of the best fixed cutoffs (whole numbers,
# and halves), of CUT and of the A+T list ATCUTS. Weights are kept by half
# unit (b = int(2 w)), so a cutoff c trusts the half units b >= 2 c.
evaluate() {  # COUNTS GENOME_KMERS CUT ATCUTS
  join -t $'\t' -a 1 -a 2 -e NA -o 0,1.2,2.1 "$1" "$2" |
    awk -F '\t' -v cut="$3" -v atcuts="$4" '
      { at = gsub(/[AT]/, "&", $1)
        genome = $3 != "NA"
        if ($2 == "NA") { absent[at]++; ngenome++; next }
        b = int(2 * $2); if (b > 400) b = 400
        if (genome) { g[at, b]++; ngenome++ } else { e[at, b]++; nerr++ }
        if (at > maxat) maxat = at }
      function figures(c, a,   m, f, b, x) {  # missed and false of class a (-1: all) at cutoff c
        m = 0; f = 0
        for (x = (a < 0 ? 0 : a); x <= (a < 0 ? maxat : a); x++) {
          m += absent[x]
          for (b = 0; b <= 400; b++) if (b < 2 * c) m += g[x, b]; else f += e[x, b]
        }
        return m " " f
      }
      function times(s, best) { return best ? sprintf("%.2f", s / best) : (s ? "inf" : "1.00") }
      function row(label, value, m, f) {
        printf "  %-26s %-8s %10d %10d %10d %8s %8s\n", label, value, m, f, m + f, times(m + f, best1), times(m + f, best2)
      }
      END {
        best1 = -1; best2 = -1
        for (h = 0; h <= 400; h++) {
          split(figures(h / 2, -1), r, " ")
          if (best2 < 0 || r[1] + r[2] < best2) { best2 = r[1] + r[2]; bc2 = h / 2; bm2 = r[1]; bf2 = r[2] }
          if (h % 2 == 0 && (best1 < 0 || r[1] + r[2] < best1)) { best1 = r[1] + r[2]; bc1 = h / 2; bm1 = r[1]; bf1 = r[2] }
        }
        printf "  genome k-mers %d, erroneous k-mers %d\n", ngenome, nerr
        printf "  %-26s %-8s %10s %10s %10s %8s %8s\n", "cutoff", "value", "missed", "false", "sum", "x whole", "x halves"
        row("best fixed, whole numbers", bc1, bm1, bf1)
        row("best fixed, halves", bc2, bm2, bf2)
        if (cut != "") {
          split(figures(cut, -1), r, " ")
          row("suggested (-c auto)", cut, r[1], r[2])
        }
        if (atcuts != "") {
          n = split(atcuts, ac, ","); m = 0; f = 0
          for (a = 0; a < n; a++) { split(figures(ac[a + 1], a), r, " "); m += r[1]; f += r[2] }
          row("by A+T count (-a auto)", "", m, f)
          printf "    (%s)\n", atcuts
        }
      }'
}

measure() {  # LABEL COMMAND...: wall seconds and peak resident MB of COMMAND
  local label=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "  $label: %e s, peak %M KB" "$@" > /dev/null 2> "$work/time.err" || { cat "$work/time.err"; return 1; }
    tail -1 "$work/time.err"
  else
    "$@" > /dev/null
  fi
}

echo "== genome of $glen bases, reads of 100 bases, k = 15, weights from count-kmers, seed ${SEED:-11}"
echo "   (commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown))"
for cov in "${covs[@]}"; do
  n=$((cov * glen / 100))
  "$tools/simreads" -n "$n" -l 100 -g "$glen" -s "${SEED:-11}" -G "$work/genome.fa" > "$work/reads.fq"
  genome_kmers 15 > "$work/genome15.txt"
  "$bin/count-kmers" -k 15 -f "$work/reads.fq" -o "$work/counts15.tsv" 2>/dev/null
  "$bin/weighthist" -a "$work/counts15.tsv" > /dev/null 2> "$work/hist.err"
  cut_line=$(grep '^Suggested cutoff: ' "$work/hist.err" || true)
  cut=$(sed -n 's/^Suggested cutoff: \([^ ]*\).*/\1/p' "$work/hist.err")
  atcuts=$(sed -n 's/^Suggested cutoffs by A+T count: //p' "$work/hist.err")
  echo "-- ${cov}x: $n reads; ${cut_line:-$(head -1 "$work/hist.err")}"
  evaluate "$work/counts15.tsv" "$work/genome15.txt" "$cut" "$atcuts"
done

[ "${COMPACT:-1}" != 0 ] || exit 0
echo "== the compact set at ${covs[-1]}x (the last coverage's reads)"
for k in 21 31; do
  "$bin/count-kmers" -k "$k" -f "$work/reads.fq" -o "$work/counts$k.tsv" 2>/dev/null
  cut=$("$bin/weighthist" "$work/counts$k.tsv" 2>&1 > /dev/null | sed -n 's/^Suggested cutoff: \([^ ]*\).*/\1/p')
  cut=${cut:-2}
  "$tools/compactset_bench" "$k" "$cut" "$work/counts$k.tsv" "$work/reads.fq"
  measure "trustcheck -k $k -c $cut, every read checked" \
    "$bin/trustcheck" -k "$k" -c "$cut" -t "$work/counts$k.tsv" -f "$work/reads.fq"
done
