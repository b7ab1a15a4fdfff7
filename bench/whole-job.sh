#!/usr/bin/env bash
# whole-job.sh: count-kmers, the whole job (FASTQ in, one sorted line per
# k-mer out), beside KMC 3 count + dump and Jellyfish 2 count + dump, in one
# run that alternates the commands round by round and takes medians.
#
#   bash bench/whole-job.sh      (after a Release build in build/ and
#                                 bash scripts/install-deps --bench)
#
# Prints wall seconds and peak memory of each command, then every ratio with
# its target:
#   count-kmers -j 1 / KMC -t 1 and / readtally alone; -j 8 / KMC -t 8 and
#   / Jellyfish -t 8; the speed-up from -j 1 to -j 8; -j 15 / KMC -t 15;
#   gzip input / plain at -j 8 (one file, and the same reads in two);
#   k = 31 / k = 15 at -j 8 (and KMC -t 8 at k = 31); peak memory beside
#   KMC's and within -l 0.25 (which spills); output bytes per k-mer; and,
#   with IDENTITY=1, whether the output equals readtally | LC_ALL=C sort |
#   sumweights with a table that never dumps (about 4 GB for it).
#
# Environment:
#   BUILD=build       build folder holding bin/ and tools/
#   BENCH_DIR=...     scratch folder [BUILD/bench-data]; reads are made once
#   READS=4000000     reads of 100 bases
#   INPUT=art         art: ART's HiSeq 2000 profile (HS20) over E. coli K-12
#                     MG1655 from ragout-examples, seed 1002 (86x at 4 M
#                     reads, with the error k-mers of real reads);
#                     sim: the project's simreads (5 Mb random genome), the
#                     reads of the figures before ART's
#   ROUNDS=3          rounds; each command runs once per round, the median counts
#   JF_T1=0           1 also times Jellyfish -t 1 (minutes)
#   IDENTITY=0        1 checks the output against the reference pipeline
#   ONLY="..."        run only these of the names below (ck1 ckmid ckall ckgz
#                     ckgz2 ck31 cklim kmc1 kmcmid kmcall kmc31 jfmid rt jf1); figures
#                     and ratios that need the others are left out
# On a shared machine run it under flock with the other heavy jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
rounds=${ROUNDS:-3}

input=${INPUT:-art}
need_built "$build_first" count-kmers readtally sumweights simreads
need_tools /usr/bin/time jellyfish kmc kmc_tools gzip

# The ART reads, made once beside the others: $data/art-HS20-MG1655-N.fq.
make_art_reads() {
  local genome=/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz
  need_tools art_illumina
  [ -s "$genome" ] || die "no $genome; run: bash scripts/install-deps --bench"
  mkdir -p "$data"
  reads=$data/art-HS20-MG1655-$nreads.fq
  [ -s "$reads" ] && return 0
  echo "generating $nreads ART reads into $reads" >&2
  zcat "$genome" >"$reads.fasta"
  art_illumina -ss HS20 -i "$reads.fasta" -l 100 -c "$nreads" -rs 1002 -na -q -o "$reads.part" >/dev/null 2>&1 ||
    die "art_illumina failed"
  mv "$reads.part.fq" "$reads"
  rm -f "$reads.fasta"
}
case $input in
  art) make_art_reads ;;
  sim) make_reads ;;
  *) die "INPUT is art or sim, not \"$input\"" ;;
esac
out=$(mktemp -d "$data/whole.XXXXXX")
trap 'rm -rf "$out"' EXIT
if [ ! -s "$reads.gz" ] || [ "$reads.gz" -ot "$reads" ]; then
  gzip -1 -c "$reads" >"$reads.gz.part" && mv "$reads.gz.part" "$reads.gz"
fi
# The same reads as two gzip files (halves by records), as a read set comes
# in several files: each is inflated on a thread of its own.
half_lines=$(((nreads + 1) / 2 * 4))
for h in 1 2; do
  if [ ! -s "$reads.$h.gz" ] || [ "$reads.$h.gz" -ot "$reads" ]; then
    if [ $h = 1 ]; then head -n "$half_lines" "$reads"; else tail -n +"$((half_lines + 1))" "$reads"; fi |
      gzip -1 >"$reads.$h.gz.part" && mv "$reads.$h.gz.part" "$reads.$h.gz"
  fi
done
cores=$(nproc)
j_mid=$((cores < 8 ? cores : 8))
j_all=$cores

# The command line of each name; its k-mers go to standard output.
ck="$bin/count-kmers -q 33 -T $out"
kmc_job() {  # kmc_job THREADS K FILE
  echo "rm -rf $out/kmc && mkdir -p $out/kmc && kmc -k$2 -t$1 -ci1 -cs4294967295 -fq $3 $out/kmc/db $out/kmc >&2 &&" \
    "kmc_tools -t$1 transform $out/kmc/db dump /dev/stdout"
}
jf_job() {  # jf_job THREADS
  echo "jellyfish count -m 15 -C -t $1 -s 200M -o $out/mers.jf $reads && jellyfish dump -c -t $out/mers.jf"
}
names=(ck1 ckmid ckall kmc1 kmcmid kmcall jfmid rt ckgz ckgz2 ck31 kmc31 cklim)
[ "${JF_T1:-0}" = 1 ] && names+=(jf1)
[ -n "${ONLY:-}" ] && read -r -a names <<<"$ONLY"
command_of() {
  case $1 in
    ck1) echo "$ck -j 1 $reads" ;;
    ckmid) echo "$ck -j $j_mid $reads" ;;
    ckall) echo "$ck -j $j_all $reads" ;;
    ckgz) echo "$ck -j $j_mid $reads.gz" ;;
    ckgz2) echo "$ck -j $j_mid $reads.1.gz $reads.2.gz" ;;
    ck31) echo "$ck -j $j_mid -k 31 $reads" ;;
    cklim) echo "$ck -j $j_mid -l 0.25 $reads" ;;
    kmc1) kmc_job 1 15 "$reads" ;;
    kmcmid) kmc_job "$j_mid" 15 "$reads" ;;
    kmcall) kmc_job "$j_all" 15 "$reads" ;;
    kmc31) kmc_job "$j_mid" 31 "$reads" ;;
    jfmid) jf_job "$j_mid" ;;
    jf1) jf_job 1 ;;
    rt) echo "$bin/readtally -q 33 -f $reads" ;;
  esac
}

# One run of NAME: wall seconds and peak KB appended to $out/NAME.times.
# The outputs of ckmid and ck31 are kept for the byte counts.
timed() {
  local name=$1 dest=/dev/null
  [ "$name" = ckmid ] || [ "$name" = ck31 ] && dest=$out/$name.txt
  /usr/bin/time -f '%e %M' -o "$out/time" bash -c "$(command_of "$name")" >"$dest" 2>"$out/$name.err" ||
    { cat "$out/$name.err" >&2; die "$name failed"; }
  cat "$out/time" >>"$out/$name.times"
  rm -rf "$out/kmc" "$out/mers.jf"
}

echo "reads: $reads ($input, $nreads reads of 100 bases, $(du -mL "$reads" | cut -f1) MB; gzip -1: $(du -mL "$reads.gz" | cut -f1) MB)"
echo "machine: $cores cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$rounds rounds, commands alternated within each; medians"
for ((r = 1; r <= rounds; ++r)); do
  for n in "${names[@]}"; do timed "$n"; done
  echo "  round $r done" >&2
done

# median NAME FIELD: the median of a column of NAME.times.
median() { sort -n -k"$2","$2" "$out/$1.times" | awk -v f="$2" '{ v[NR] = $f } END { print v[int((NR + 1) / 2)] }'; }
secs() { median "$1" 1; }
gb() { awk -v k="$(median "$1" 2)" 'BEGIN { printf "%.2f GB", k / 1048576 }'; }
calc() { awk "BEGIN { printf \"%.2f\", $* }"; }
at_most() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "NOT met") }'; }
at_least() { awk -v v="$1" -v t="$2" 'BEGIN { print (v >= t ? "met" : "NOT met") }'; }

echo
printf '  %-40s %8s  %10s\n' command "wall s" "peak"
have() {
  local n
  for n in "$@"; do [ -s "$out/$n.times" ] || return 1; done
}
row() { have "$2" || return 0; printf '  %-40s %8s  %10s   (runs: %s)\n' "$1" "$(secs "$2")" "$(gb "$2")" \
  "$(cut -d' ' -f1 "$out/$2.times" | paste -sd' ')"; }
row "count-kmers -j 1" ck1
row "count-kmers -j $j_mid" ckmid
row "count-kmers -j $j_all" ckall
row "count-kmers -j $j_mid, gzip -1 input" ckgz
row "count-kmers -j $j_mid, the same in 2 gzip files" ckgz2
row "count-kmers -j $j_mid -k 31" ck31
row "count-kmers -j $j_mid -l 0.25 (spills)" cklim
row "readtally alone (to a file)" rt
row "KMC count + dump -t 1" kmc1
row "KMC count + dump -t $j_mid" kmcmid
row "KMC count + dump -t $j_all" kmcall
row "KMC count + dump -t $j_mid -k 31" kmc31
row "Jellyfish count + dump -t $j_mid" jfmid
row "Jellyfish count + dump -t 1" jf1

echo
r() { calc "$(secs "$1") / $(secs "$2")"; }
have ck1 kmc1 && { v=$(r ck1 kmc1); echo "  -j 1 / KMC -t 1:            ${v}x (target <= 0.5)  $(at_most "$v" 0.5)"; }
have ck1 rt && { v=$(r ck1 rt); echo "  -j 1 / readtally alone:     ${v}x (target <= 1.15) $(at_most "$v" 1.15)"; }
have ckmid kmcmid && { v=$(r ckmid kmcmid); echo "  -j $j_mid / KMC -t $j_mid:            ${v}x (target <= 0.6)  $(at_most "$v" 0.6)"; }
have ckmid jfmid && { v=$(r ckmid jfmid); echo "  -j $j_mid / Jellyfish -t $j_mid:      ${v}x (target <= 0.2)  $(at_most "$v" 0.2)"; }
have ck1 ckmid && { v=$(r ck1 ckmid); echo "  speed-up -j 1 to -j $j_mid:       ${v}x (target >= 5.5)  $(at_least "$v" 5.5)"; }
have ckall kmcall && { v=$(r ckall kmcall); echo "  -j $j_all / KMC -t $j_all:          ${v}x"; }
have ckgz ckmid && { v=$(r ckgz ckmid); echo "  gzip / plain at -j $j_mid:        ${v}x (target <= 1.3)  $(at_most "$v" 1.3)"; }
have ckgz2 ckmid && { v=$(r ckgz2 ckmid); echo "  2 gzip files / plain at -j $j_mid: ${v}x (target <= 1.3)  $(at_most "$v" 1.3)"; }
have ck31 ckmid && { v=$(r ck31 ckmid); echo "  k = 31 / k = 15 at -j $j_mid:     ${v}x (target <= 1.5)  $(at_most "$v" 1.5)"; }
have ck31 kmc31 && { v=$(r ck31 kmc31); echo "  k = 31: -j $j_mid / KMC -t $j_mid:     ${v}x"; }
for n in ck1 ckmid ckall ck31; do
  peer=kmcmid
  [ "$n" = ck31 ] && peer=kmc31
  have "$n" "$peer" || continue
  p=$(median "$n" 2)
  kmc_peak=$(median "$peer" 2)
  echo "  peak memory $n: $(gb "$n") against KMC's $(awk -v k="$kmc_peak" 'BEGIN { printf "%.2f GB", k / 1048576 }')" \
    "$(at_most "$p" "$kmc_peak")"
done
if have cklim; then
  p=$(median cklim 2)
  echo "  peak memory with -l 0.25: $(gb cklim), -l plus $(awk -v k="$p" 'BEGIN { printf "%.0f", (k * 1024 - 0.25 * 2^30) / 2^20 }') MB" \
    "($j_mid workers)"
fi
for n in ckmid ck31; do
  have "$n" || continue
  lines=$(wc -l <"$out/$n.txt")
  echo "  output $n: $lines k-mers, $(calc "$(stat -c %s "$out/$n.txt") / $lines") bytes per k-mer"
done
if [ "${IDENTITY:-0}" = 1 ] && have ckmid; then
  # A table of 2^30 slots takes every add of these reads without a dump.
  "$bin/readtally" -q 33 -t 1200000000 -f "$reads" 2>"$out/ref.err" | LC_ALL=C sort -S 4G -T "$out" |
    "$bin/sumweights" >"$out/ref.txt"
  dumps=$(grep -c "sequences processed" "$out/ref.err")
  if cmp -s "$out/ref.txt" "$out/ckmid.txt"; then same=yes; else same=NO; fi
  echo "  identical to readtally | sort | sumweights ($((dumps - 1)) mid-run dumps): $same"
fi
