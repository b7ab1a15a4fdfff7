#!/usr/bin/env bash
# Cutoffs chosen from the data, on read sets of known genomes.
#
# For each set of a grid (ART's art_illumina with several of its profiles at
# their read lengths, on genomes of Debian's ragout-examples, and the
# project's simreads), count-kmers -k 15 counts the reads and weighthist -a
# fits its model. Against the genome's true 15-mers (the genome as one
# error-free read) the script counts, for weighthist's suggested cutoff and
# its cutoffs by A+T count (what trustcheck -c auto and -a auto take), the
# genome k-mers missed plus the other k-mers trusted, beside the best fixed
# cutoff found by trying every half from 0 to 200; and sets the estimated
# genome size beside the genome's true count of distinct 15-mers.
#
# Usage: [SETS=tune|test|fresh|new|held|later|last|blind|blind2|blind3|blind4|blind5|all] [BENCH_DIR=dir] bash bench/cutoffs.sh [NAME...]
#   With names, only those sets of the grid (see `sets` below). The tune
#   and test sets are those the model was shaped on (docs/cutoffs.md says
#   how); the fresh sets, other strains, were run only once it was fixed,
#   the new ones only once the errors' tail refit was, and the held ones
#   (other strains and profiles) only after the later attempts on the
#   valley's floor, which were tried on all the sets before them; the later
#   ones only once the genome's shape off the ridge was fixed, on all 33,
#   and the last ones only once the errors' shape was let be chosen again
#   at a tenth of genome k-mers at 2, on all 39. The blind ones were
#   simulated before the next round of changes and scored only once those
#   were fixed, on all 43; the blind2 ones likewise, simulated before the
#   round after that and scored once it was fixed, on all 51, the blind3
#   ones before the round after that, scored once it was fixed, on all 57,
#   the blind4 ones before the round after that, on all 63, and the blind5
#   ones before the round after that, on all 69.
#   Data in $BENCH_DIR (else $TMPDIR or /tmp), removed at the end. One
#   summary line per set, then the worst set.
#   With KEEP=dir, each set's count file and genome k-mers are kept there
#   (about 0.1 to 1 GB a set) and taken again by later runs: the model can
#   then be tried on the same sets without simulating and counting anew.
# Needs a release build in build/, and art-nextgen-simulation-tools and
# ragout-examples (scripts/install-deps --bench).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
refs=/usr/share/doc/ragout/examples
tools=build/tools
cmake -S . -B build -DQT_BENCH=ON >/dev/null
cmake --build build --target simreads count-kmers weighthist >/dev/null
command -v art_illumina >/dev/null || { echo "cutoffs.sh: art_illumina is missing (scripts/install-deps --bench)" >&2; exit 1; }
[ -d "$refs" ] || { echo "cutoffs.sh: $refs is missing (scripts/install-deps --bench)" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/cutoffs.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# name  role  genome  simulator/profile  read length  coverage
sets="
sa-HS25-30   tune S.Aureus/references/COL.fasta.gz         HS25 125 30
sa-MSv3-20   tune S.Aureus/references/COL.fasta.gz         MSv3 250 20
hp-HSXt-60   tune H.Pylori/references/G27.fasta.gz         HSXt 150 60
vc-HS20-45   tune V.Cholerae/references/H1.fasta.gz        HS20 100 45
sim-1M-60    tune simreads                                 sim  100 60
hp-HS20-15   test H.Pylori/references/G27.fasta.gz         HS20 100 15
hp-MSv3-30   test H.Pylori/references/G27.fasta.gz         MSv3 250 30
sa-HSXt-100  test S.Aureus/references/COL.fasta.gz         HSXt 150 100
sa-HS20-20   test S.Aureus/references/COL.fasta.gz         HS20 100 20
vc-HS25-60   test V.Cholerae/references/H1.fasta.gz        HS25 150 60
vc-MSv3-45   test V.Cholerae/references/H1.fasta.gz        MSv3 250 45
ec-HSXt-30   test E.Coli/references/MG1655-K12.fasta.gz    HSXt 150 30
ec-NS50-40   test E.Coli/references/MG1655-K12.fasta.gz    NS50 75  40
hp-HS25-100  test H.Pylori/references/Gambia94_24.fasta.gz HS25 125 100
sim-2M-30    test simreads                                 sim  100 30
sim-2M-100   test simreads                                 sim  100 100
ec2-MSv3-25  fresh E.Coli/references/DH1.fasta.gz         MSv3 250 25
sa2-HS25-60  fresh S.Aureus/references/N315.fasta.gz       HS25 125 60
hp2-HSXt-80  fresh H.Pylori/references/Puno120.fasta.gz    HSXt 150 80
hp3-NS50-50  fresh H.Pylori/references/ELS37.fasta.gz      NS50 75  50
sa3-HS20-30  fresh S.Aureus/references/RF122.fasta.gz      HS20 100 30
sim-1M-30    fresh simreads                                 sim  100 30
sa4-NS50-70  new  S.Aureus/references/JKD6008.fasta.gz     NS50 75  70
hp4-HS25-80  new  H.Pylori/references/SJM180.fasta.gz      HS25 125 80
sa5-MSv3-60  new  S.Aureus/references/USA300_FPR3757.fasta.gz MSv3 250 60
ec3-HS25-50  new  E.Coli/references/MG1655-K12.fasta.gz    HS25 125 50
vc2-HS20-35  held V.Cholerae/references/O1_Inaba.fasta.gz  HS20 100 35
vc3-NS50-60  held V.Cholerae/references/O395.fasta.gz      NS50 75  60
vc4-HSXt-40  held V.Cholerae/references/O1_biovar.fasta.gz HSXt 150 40
ec4-HS20-50  held E.Coli/references/DH1.fasta.gz           HS20 100 50
hp5-MSv3-45  held H.Pylori/references/Gambia94_24.fasta.gz MSv3 250 45
sa6-MinS-50  held S.Aureus/references/N315.fasta.gz        MinS 50  50
sim-3M-45    held simreads                                 sim  100 45
ec5-HSXt-60  later E.Coli/references/DH1.fasta.gz          HSXt 150 60
sa7-HS25-40  later S.Aureus/references/RF122.fasta.gz      HS25 125 40
hp6-NS50-30  later H.Pylori/references/Puno120.fasta.gz    NS50 75  30
vc5-MinS-70  later V.Cholerae/references/O395.fasta.gz     MinS 50  70
hp7-MSv3-80  later H.Pylori/references/ELS37.fasta.gz      MSv3 250 80
sim-4M-35    later simreads                                 sim  100 35
ec6-MSv3-40  last E.Coli/references/MG1655-K12.fasta.gz     MSv3 250 40
sa8-NS50-45  last S.Aureus/references/COL.fasta.gz         NS50 75  45
hp8-HS20-25  last H.Pylori/references/SJM180.fasta.gz      HS20 100 25
vc6-HSXt-90  last V.Cholerae/references/O1_Inaba.fasta.gz  HSXt 150 90
hp9-MinS-40  blind H.Pylori/references/G27.fasta.gz        MinS 50  40
sim-5M-55    blind simreads                                 sim  100 55
sa9-HSXt-70  blind S.Aureus/references/JKD6008.fasta.gz     HSXt 150 70
vc7-HS25-55  blind V.Cholerae/references/O1_biovar.fasta.gz HS25 125 55
ec7-HS25-35  blind E.Coli/references/DH1.fasta.gz           HS25 125 35
sa10-HS20-85 blind S.Aureus/references/USA300_FPR3757.fasta.gz HS20 100 85
hp10-MSv3-65 blind H.Pylori/references/Puno120.fasta.gz     MSv3 250 65
vc8-NS50-25  blind V.Cholerae/references/H1.fasta.gz        NS50 75  25
ec8-NS50-20  blind2 E.Coli/references/DH1.fasta.gz          NS50 75  20
sa11-NS50-30 blind2 S.Aureus/references/RF122.fasta.gz      NS50 75  30
hp11-HSXt-35 blind2 H.Pylori/references/SJM180.fasta.gz     HSXt 150 35
sa12-HSXt-45 blind2 S.Aureus/references/N315.fasta.gz       HSXt 150 45
vc9-HSXt-95  blind2 V.Cholerae/references/O395.fasta.gz     HSXt 150 95
vc10-MSv3-20 blind2 V.Cholerae/references/O1_Inaba.fasta.gz MSv3 250 20
ec9-MSv3-30  blind3 E.Coli/references/MG1655-K12.fasta.gz   MSv3 250 30
sa13-MSv3-25 blind3 S.Aureus/references/RF122.fasta.gz      MSv3 250 25
hp12-HS25-75 blind3 H.Pylori/references/ELS37.fasta.gz      HS25 125 75
vc11-HSXt-60 blind3 V.Cholerae/references/H1.fasta.gz       HSXt 150 60
sa14-HSXt-30 blind3 S.Aureus/references/USA300_FPR3757.fasta.gz HSXt 150 30
vc12-HS25-30 blind3 V.Cholerae/references/O395.fasta.gz     HS25 125 30
hp13-NS50-35 blind4 H.Pylori/references/Gambia94_24.fasta.gz NS50 75 35
sa15-MinS-35 blind4 S.Aureus/references/JKD6008.fasta.gz    MinS 50  35
vc13-MSv3-55 blind4 V.Cholerae/references/O1_biovar.fasta.gz MSv3 250 55
ec10-HS20-70 blind4 E.Coli/references/MG1655-K12.fasta.gz   HS20 100 70
hp14-HSXt-25 blind4 H.Pylori/references/Gambia94_24.fasta.gz HSXt 150 25
sa16-HS25-90 blind4 S.Aureus/references/JKD6008.fasta.gz    HS25 125 90
hp15-HSXt-65 blind5 H.Pylori/references/ELS37.fasta.gz      HSXt 150 65
sa17-MSv3-75 blind5 S.Aureus/references/N315.fasta.gz       MSv3 250 75
vc14-NS50-85 blind5 V.Cholerae/references/O1_biovar.fasta.gz NS50 75 85
ec11-HS25-90 blind5 E.Coli/references/DH1.fasta.gz          HS25 125 90
sa18-HSXt-55 blind5 S.Aureus/references/USA300_FPR3757.fasta.gz HSXt 150 55
vc15-MinS-45 blind5 V.Cholerae/references/O1_Inaba.fasta.gz MinS 50  45
"

# The genome as one read of top quality: every sequence of the FASTA file
# joined by an N, so that no k-mer spans two of them.
genome_read() {  # FASTA
  { echo "@genome"; awk '/^>/ { if (n++) printf "N"; next } { printf "%s", toupper($0) } END { print "" }' "$1"
    echo "+"; awk '/^>/ { if (n++) printf "I"; next } { gsub(/./, "I"); printf "%s", $0 } END { print "" }' "$1"; }
}

# Reads COUNTS (sorted) joined with the genome's k-mers; prints the best
# fixed cutoff on halves, and missed + false of CUT and of the A+T list
# ATCUTS, as "best bm bf cm cf am af".
evaluate() {  # COUNTS GENOME_KMERS CUT ATCUTS
  join -t $'\t' -a 1 -a 2 -e NA -o 0,1.2,2.1 "$1" "$2" |
    awk -F '\t' -v cut="$3" -v atcuts="$4" '
      { at = gsub(/[AT]/, "&", $1)
        if ($2 == "NA") { absent[at]++; next }
        b = int(2 * $2 + 1e-9); if (b > 400) b = 400
        if ($3 != "NA") g[at, b]++; else e[at, b]++
        if (at > maxat) maxat = at }
      function figures(c, a,   m, f, b, x) {  # missed and false of class a (-1: all) at cutoff c
        m = 0; f = 0
        for (x = (a < 0 ? 0 : a); x <= (a < 0 ? maxat : a); x++) {
          m += absent[x]
          for (b = 0; b <= 400; b++) if (b < 2 * c) m += g[x, b]; else f += e[x, b]
        }
        return m " " f
      }
      END {
        best = -1
        for (h = 0; h <= 400; h++) {
          split(figures(h / 2, -1), r, " ")
          if (best < 0 || r[1] + r[2] < best) { best = r[1] + r[2]; bc = h / 2; bm = r[1]; bf = r[2] }
        }
        split(figures(cut, -1), r, " "); cm = r[1]; cf = r[2]
        n = split(atcuts, ac, ","); am = 0; af = 0
        for (a = 0; a < n; a++) { split(figures(ac[a + 1], a), r, " "); am += r[1]; af += r[2] }
        print bc, bm, bf, cm, cf, am, af
      }'
}

want=" $* "
echo "== cutoffs at k = 15 (commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)); errors = genome k-mers missed + other k-mers trusted"
printf '%-12s %-4s %5s %-14s %-16s %6s %-16s %6s %10s %10s %7s %6s\n' set role cov best "suggested" "x best" "-a auto" "x best" \
  "genome" "estimate" "error" "fit s"
worst="" worst_ratio=0
while read -r name role genome prof len cov; do
  [ -n "$name" ] || continue
  [ "$want" = "  " ] || [[ "$want" == *" $name "* ]] || continue
  case "${SETS:-all}" in all) ;; "$role") ;; *) continue ;; esac
  seed=$(printf '%s' "$name" | cksum | cut -d' ' -f1)
  kept=${KEEP:+$KEEP/$name}
  rm -f "$work/counts15.tsv" "$work/genome15.txt"  # links to the last set's kept files
  if [ -n "$kept" ] && [ -s "$kept.counts15.tsv" ] && [ -s "$kept.genome15.txt" ]; then
    ln -sf "$(realpath "$kept.counts15.tsv")" "$work/counts15.tsv"
    ln -sf "$(realpath "$kept.genome15.txt")" "$work/genome15.txt"
  else
  if [ "$prof" = sim ]; then
    glen=${name#sim-}; glen=${glen%%M-*}000000
    "$tools/simreads" -n $((cov * glen / len)) -l "$len" -g "$glen" -s $((seed % 1000)) -G "$work/genome.fa" > "$work/reads.fq"
  else
    zcat "$refs/$genome" > "$work/genome.fa"
    art_illumina -ss "$prof" -i "$work/genome.fa" -l "$len" -f "$cov" -rs $((seed % 100000)) -na -q \
      -o "$work/reads" > /dev/null 2>&1
  fi
  genome_read "$work/genome.fa" > "$work/genome.fq"
  "$bin/count-kmers" -j 4 -k 15 -f "$work/genome.fq" 2>/dev/null | cut -f1 > "$work/genome15.txt"
  "$bin/count-kmers" -j 4 -k 15 -f "$work/reads.fq" -o "$work/counts15.tsv" 2>/dev/null
  rm -f "$work/reads.fq"
  if [ -n "$kept" ]; then
    mkdir -p "$KEEP"
    mv "$work/counts15.tsv" "$kept.counts15.tsv"; ln -sf "$(realpath "$kept.counts15.tsv")" "$work/counts15.tsv"
    mv "$work/genome15.txt" "$kept.genome15.txt"; ln -sf "$(realpath "$kept.genome15.txt")" "$work/genome15.txt"
  fi
  fi
  start=$(date +%s.%N)
  "$bin/weighthist" -a "$work/counts15.tsv" > /dev/null 2> "$work/hist.err" || true
  secs=$(echo "$(date +%s.%N) - $start" | bc)
  cut=$(sed -n 's/^Suggested cutoff: \([^ ]*\).*/\1/p' "$work/hist.err")
  atcuts=$(sed -n 's/^Suggested cutoffs by A+T count: //p' "$work/hist.err")
  estimate=$(sed -n 's/^Estimated genome size: \([0-9]*\) .*/\1/p' "$work/hist.err")
  true_kmers=$(wc -l < "$work/genome15.txt")
  if [ -z "$cut" ]; then
    printf '%-12s %-4s %5s no cutoff: %s\n' "$name" "$role" "$cov" "$(head -1 "$work/hist.err")"
    continue
  fi
  read -r bc bm bf cm cf am af < <(evaluate "$work/counts15.tsv" "$work/genome15.txt" "$cut" "$atcuts")
  ratio=$(awk -v s=$((cm + cf)) -v b=$((bm + bf)) 'BEGIN { printf "%.2f", b ? s / b : (s ? 99 : 1) }')
  aratio=$(awk -v s=$((am + af)) -v b=$((bm + bf)) 'BEGIN { printf "%.2f", b ? s / b : (s ? 99 : 1) }')
  gerr=$(awk -v e="$estimate" -v t="$true_kmers" 'BEGIN { printf "%+.2f%%", 100 * (e - t) / t }')
  printf '%-12s %-4s %5s %-14s %-16s %6s %-16s %6s %10s %10s %7s %6.1f\n' "$name" "$role" "$cov" \
    "$bc: $((bm + bf))" "$cut: $cm+$cf" "$ratio" "$am+$af" "$aratio" "$true_kmers" "$estimate" "$gerr" "$secs"
  if [ "$cov" -ge 20 ] && awk -v r="$ratio" -v w="$worst_ratio" 'BEGIN { exit !(r > w) }'; then
    worst=$name worst_ratio=$ratio
  fi
done <<< "$sets"
echo "worst set at 20x and above: ${worst:-none} (${worst_ratio}x the best fixed cutoff's errors)"
