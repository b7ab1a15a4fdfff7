#!/usr/bin/env bash
# Read correction on simulated reads: readfix beside Lighter, BayesHammer and
# tadpole, run on the same reads in the same run, scored base by base against
# ART's error-free truth (bench/score_correction.py).
#   bench/correct.sh [BUILD_DIR [WORK_DIR]]
# BUILD_DIR holds bin/ with count-kmers and readfix (default build); WORK_DIR keeps the reads, sets and outputs between runs (default
# $TMPDIR/qtally-correct). Settings from the environment:
#   GENOMES  ragout-examples references (default: E. coli K-12 MG1655,
#            S. aureus N315, H. pylori SJM180)
#   SETS     A: HiSeq 2000 profile, 100 bp, 40x; B: MiSeq v3, 250 bp, 30x;
#            C: HiSeq 2000, 100 bp, 15x (default "A B C")
#   TOOLS    default "readfix lighter bayeshammer tadpole"
#   THREADS  default 8;  K  readfix's k (default 23)
#   CPUS     when set, every tool runs under taskset -c CPUS (e.g. CPUS=8-14
#            THREADS=7 on a machine whose other cores do other work)
# Needs: apt-get install -y art-nextgen-simulation-tools ragout-examples lighter
# spades bbmap time python3.
# Prints one line per set and tool: genome, set, tool, gain, correct bases made
# wrong per Mb, wall seconds, peak memory in GB, and the scorer's counts.
# readfix makes its set from the reads in the same command, as each peer
# counts its k-mers itself; its memory is the larger of its own and that of
# the count-kmers it runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=${2:-${TMPDIR:-/tmp}/qtally-correct}
threads=${THREADS:-8}
k=${K:-23}
genomes=${GENOMES:-"E.Coli/references/MG1655-K12 S.Aureus/references/N315 H.Pylori/references/SJM180"}
sets=${SETS:-"A B C"}
tools=${TOOLS:-"readfix lighter bayeshammer tadpole"}
examples=/usr/share/doc/ragout/examples
mkdir -p "$work"
cd "$work"

# ART's profile, length, coverage and seed of each set.
art_args() {
  case $1 in
    A) echo "-ss HS20 -l 100 -f 40 -rs 11" ;;
    B) echo "-ss MSv3 -l 250 -f 30 -rs 12" ;;
    C) echo "-ss HS20 -l 100 -f 15 -rs 13" ;;
    *) echo "unknown set $1" >&2; exit 1 ;;
  esac
}

# Runs a command under /usr/bin/time -v; appends "seconds kilobytes" to $2.
timed() {
  local log=$1 tally=$2
  shift 2
  [ -z "${CPUS:-}" ] || set -- taskset -c "$CPUS" "$@"
  /usr/bin/time -v "$@" >"$log" 2>&1 || { echo "failed: $* (see $log)" >&2; tail -5 "$log" >&2; return 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident set size/ { m = $2 } END { print s, m }' "$log" >>"$tally"
}

# "seconds GB" from a tally: times added, the largest memory.
sum_tally() { awk '{ s += $1; if ($2 > m) m = $2 } END { printf "%.1f %.2f\n", s, m / 1048576 }' "$1"; }

printf 'genome\tset\ttool\tgain\tfp_per_mb\tseconds\tpeak_gb\treads\tindel_reads\terrors\tfixed\tmade_wrong\tleft\ttrimmed\ttrimmed_errors\tdropped\n'
for g in $genomes; do
  name=$(basename "$g")
  [ -s "$name.fa" ] || zcat "$examples/$g.fasta.gz" >"$name.fa"
  size=$(grep -v '^>' "$name.fa" | tr -d '\n' | wc -c)
  for s in $sets; do
    reads=${name}_$s
    # shellcheck disable=SC2046
    [ -s "$reads.fq" ] || art_illumina $(art_args "$s") -i "$name.fa" -o "$reads" -ef -sam -na >/dev/null
    for tool in $tools; do
      out=$work/out/$reads.$tool
      rm -rf "$out" "$out.tally"
      mkdir -p "$out"
      case $tool in
        readfix)
          # One command: count-kmers run by readfix, the cutoff chosen from
          # the counts, the reads read again and corrected.
          timed "$out/fix.log" "$out.tally" "$build/bin/readfix" -k "$k" -j "$threads" -o "$out/fixed.fq" "$reads.fq"
          fixed=$out/fixed.fq ;;
        lighter)
          timed "$out/log" "$out.tally" lighter -r "$reads.fq" -K 23 "$size" -t "$threads" -od "$out"
          fixed=$out/$reads.cor.fq ;;
        bayeshammer)
          timed "$out/log" "$out.tally" spades.py --only-error-correction -s "$reads.fq" -o "$out/spades" -t "$threads" -m 16
          fixed=$(find "$out/spades/corrected" -name '*.cor.fastq.gz' | head -1) ;;
        tadpole)
          timed "$out/log" "$out.tally" /usr/share/bbmap/tadpole.sh in="$reads.fq" out="$out/fixed.fq" mode=correct k=31 \
            threads="$threads" -Xmx4g
          fixed=$out/fixed.fq ;;
        *) echo "unknown tool $tool" >&2; exit 1 ;;
      esac
      read -r secs gb < <(sum_tally "$out.tally")
      score=$(python3 "$here/score_correction.py" "${reads}_errFree.sam" "$reads.sam" "$reads.fq" "$fixed" "$tool")
      # label reads indel errors fixed wrong left trimmed trimmed_err dropped gain fp
      awk -v g="$name" -v s="$s" -v secs="$secs" -v gb="$gb" 'BEGIN { FS = OFS = "\t" }
        { print g, s, $1, $11, $12, secs, gb, $2, $3, $4, $5, $6, $7, $8, $9, $10 }' <<<"$score"
      rm -rf "$out/spades/tmp" "$out/spades/corrected/"*.fastq 2>/dev/null || true
    done
  done
done
