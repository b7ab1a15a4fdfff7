#!/usr/bin/env bash
# peers.sh: readtally beside the general k-mer counters, in one run.
#
#   bash bench/peers.sh            (after a Release build in build/ and
#                                   bash scripts/install-deps --bench)
#
# Prints, each with its figure and ratio:
#   1. readtally count + print to a file beside KMC count + dump and
#      Jellyfish count + dump, all single-threaded (wall time, peak RSS);
#   2. readtally's windows per second beside the memory floor (build/tools/floor:
#      one random read-modify-write per window into a 1 GiB table, the faster
#      of its batch-by-batch and rolling loops), the same updates grouped
#      by region of the table (what adds out of read order reach), and the
#      floor given arithmetic per window, to show whether work and memory
#      accesses overlap on this machine;
#   3. the table printer beside the same lines through printf;
#   4. the whole pipeline readtally | LC_ALL=C sort | sumweights beside
#      Jellyfish count + dump, after a sweep over sort settings (buffer,
#      --parallel, readtally -l) that picks the fastest.
#
# Environment:
#   BUILD=build        build folder holding bin/ and tools/
#   BENCH_DIR=...      scratch folder for reads and outputs [BUILD/bench-data];
#                      the reads are generated once and reused
#   READS=4000000      reads of 100 bases (simreads, 5 Mb random genome)
#   REPEAT=1           runs per timed command; the fastest counts
#   ROUNDS=3           rounds of readtally and KMC in turn for section 1; the
#                      fastest of each counts, so that a shared host's load
#                      drifting during the run weighs on both alike
#   SWEEP=1            0 skips the sort settings sweep (uses SORT_OPTS)
#   SORT_OPTS="..."    sort settings for the pipeline when SWEEP=0
#   KEEP=0             1 keeps the large outputs in BENCH_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
repeat=${REPEAT:-1}
sweep=${SWEEP:-1}
keep=${KEEP:-0}
k=15

need_built "$build_first" readtally simreads floor
need_tools /usr/bin/time jellyfish kmc kmc_tools

make_reads
out=$(mktemp -d "$data/run.XXXXXX")
[ "$keep" = 1 ] || trap 'rm -rf "$out"' EXIT

rounds=${ROUNDS:-3}

# timed OUT CMD...: runs CMD REPEAT times under /usr/bin/time (stdout to OUT,
# stderr to OUT.err) and sets T (fastest wall seconds) and M (its peak RSS in KB).
timed() {
  local dest=$1 best="" rss=0 i w m
  shift
  for ((i = 0; i < repeat; ++i)); do
    /usr/bin/time -f '%e %M' -o "$out/time" "$@" >"$dest" 2>"$dest.err" ||
      { cat "$dest.err" >&2; die "failed: $*"; }
    read -r w m <"$out/time"
    if [ -z "$best" ] || awk -v a="$w" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$w
      rss=$m
    fi
  done
  T=$best
  M=$rss
}

calc() { awk "BEGIN { printf \"%.2f\", $* }"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1024 }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v >= t ? "met" : "NOT met") }'; }
row() { printf '  %-34s %9s s  %9s\n' "$1" "$2" "$3"; }
# The seconds of floor's loop on line $2 of file $1.
loop_secs() { sed -n "${2}s/.* in \([0-9.]*\) s: .*/\1/p" "$1"; }

echo "reads: $reads ($nreads reads of 100 bases, $(du -mL "$reads" | cut -f1) MB), k = $k, one thread each"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"

# 1. Count and print.
echo
echo "== 1. count and print to a file"
# best NAME: keeps the fastest T (and its M) seen so far in NAME_t and NAME_m.
best() {
  local t=${1}_t
  if [ -z "${!t:-}" ] || awk -v a="$T" -v b="${!t}" 'BEGIN { exit !(a < b) }'; then
    printf -v "${1}_t" '%s' "$T"
    printf -v "${1}_m" '%s' "$M"
  fi
}
rt_t="" kc_t="" kd_t=""
rm -rf "$out/kmc" && mkdir -p "$out/kmc"
for ((round = 0; round < rounds; ++round)); do
  timed "$out/readtally.txt" "$bin/readtally" -f "$reads" -k $k -q 33
  best rt
  timed "$out/kmc.log" kmc -k$k -t1 -ci1 -cs4294967295 -fq "$reads" "$out/kmc/db" "$out/kmc"
  best kc
  timed "$out/kmc-dump.log" kmc_tools -t1 transform "$out/kmc/db" dump "$out/kmc.txt"
  best kd
done
echo "  (fastest of $rounds rounds, readtally and KMC in turn)"
# The report's line of reads and bases (progress dots may lead it).
read -r nr nb < <(grep -Eo '[0-9]+ sequences processed, [0-9]+ bp scanned' "$out/readtally.txt.err" |
  tail -n 1 | awk '{ print $1, $4 }')
row "readtally" "$rt_t" "$(mb "$rt_m")"

kmc_t=$(calc "$kc_t + $kd_t")
kmc_m=$((kc_m > kd_m ? kc_m : kd_m))
row "kmc count + kmc_tools dump" "$kmc_t" "$(mb "$kmc_m")"

timed "$out/jf.log" jellyfish count -m $k -C -t 1 -s 200M -o "$out/mers.jf" "$reads"
jc_t=$T jc_m=$M
timed "$out/jf.txt" jellyfish dump -c -t "$out/mers.jf"
jd_t=$T jd_m=$M
jf_t=$(calc "$jc_t + $jd_t")
jf_m=$((jc_m > jd_m ? jc_m : jd_m))
row "jellyfish count + dump" "$jf_t" "$(mb "$jf_m")"

r_kmc=$(calc "$kmc_t / $rt_t")
r_jf=$(calc "$jf_t / $rt_t")
echo "  kmc / readtally:       ${r_kmc}x  (target >= 2)  $(verdict "$r_kmc" 2)"
echo "  jellyfish / readtally: ${r_jf}x  (target >= 5)  $(verdict "$r_jf" 5)"
echo "  lines: readtally $(wc -l <"$out/readtally.txt") (with mid-run dumps)," \
  "kmc $(wc -l <"$out/kmc.txt"), jellyfish $(wc -l <"$out/jf.txt") distinct k-mers"
[ "$keep" = 1 ] || rm -rf "$out/kmc" "$out/mers.jf" "$out/kmc.txt" "$out/jf.txt"

# 2. Windows per second beside the floor. Every read is at least k long, so
# each holds length - k + 1 windows.
echo
echo "== 2. windows per second beside the memory floor"
windows=$((nb - nr * (k - 1)))
rt_w=$(calc "$windows / $rt_t / 1e6")
echo "  readtally: $windows windows in $rt_t s (whole run, printing included): $rt_w M windows/s"
# readtally asks for huge pages for its table, so the floor with huge pages
# is the one to match, batch by batch and rolling (each window's index
# computed among the accesses); the faster of the two counts. The floor with
# normal pages is shown beside them.
"$tools/floor" -w "$windows" -H >"$out/floor.txt"
"$tools/floor" -w "$windows" -H -r 32 >>"$out/floor.txt"
"$tools/floor" -w "$windows" >>"$out/floor.txt"
sed 's/^/  /' "$out/floor.txt"
fl_line=1
if awk -v a="$(loop_secs "$out/floor.txt" 3)" -v b="$(loop_secs "$out/floor.txt" 1)" 'BEGIN { exit !(a < b) }'; then
  fl_line=3
fi
fl=$(sed -n "${fl_line}s/.*: \\([0-9.]*\\) M windows\\/s.*/\\1/p" "$out/floor.txt")
fl_loop=$(loop_secs "$out/floor.txt" "$fl_line")
fl_touch=$(sed -n "$((fl_line + 1))s/.* table \\([0-9.]*\\) s\$/\\1/p" "$out/floor.txt")
echo "  the floor: the $( [ "$fl_line" = 1 ] && echo "batch-by-batch" || echo "rolling") loop, $fl_loop s"
r_fl=$(calc "$fl / $rt_w")
echo "  floor / readtally: ${r_fl}x (target <= 1.3: $(awk -v r="$r_fl" 'BEGIN { print (r <= 1.3 ? "met" : "NOT met") }'));" \
  "readtally >= 20 M windows/s: $(verdict "$rt_w" 20)"
# readtally's run includes the first touch of its table, which the loop's
# figure leaves out: the same ratio with the floor paying it too.
echo "  with the floor's first touch of its table counted: $(calc "$rt_t / ($fl_loop + $fl_touch)")x"
# How much lower adds out of read order go: the same updates put in order
# of the table's region, 32 M windows at a time (1 GiB more memory). A
# counter may add that way only where the order of its adds changes nothing
# it writes; readtally prints in slot order, and where keys collide the
# order of its adds decides their slots.
"$tools/floor" -w "$windows" -H -g 32000000 >"$out/floor-grouped.txt"
sed -n '1p' "$out/floor-grouped.txt" | sed 's/^/  /'
echo "  grouped by region / the floor: $(calc "$(loop_secs "$out/floor-grouped.txt" 1) / $fl_loop")x"
# Whether a counter's own work can hide under the memory accesses here: the
# floor given arithmetic per window (about as long as readtally's parsing and
# hashing), timed without the table and with it, batch by batch (the work in
# a block before each batch's accesses) and rolling (spread among them).
for mode in batch rolling; do
  if [ "$mode" = batch ]; then flags=() loop_line=1; else flags=(-r 32) loop_line=3; fi
  loop=$(loop_secs "$out/floor.txt" "$loop_line")
  "$tools/floor" -w "$windows" -H "${flags[@]}" -c 10 -n >"$out/floor-work.txt"
  "$tools/floor" -w "$windows" -H "${flags[@]}" -c 10 >>"$out/floor-work.txt"
  sed -n '1p' "$out/floor-work.txt" | sed 's/^/  /'
  sed -n '3p' "$out/floor-work.txt" | sed 's/^/  /'
  fw_alone=$(loop_secs "$out/floor-work.txt" 1)
  fw_both=$(loop_secs "$out/floor-work.txt" 3)
  echo "  $mode, arithmetic with the table: $(calc "$fw_both / ($fw_alone + $loop)")x the sum of arithmetic alone and" \
    "the loop, $(calc "$fw_both / ($fw_alone > $loop ? $fw_alone : $loop)")x the larger (1.00x: they fully overlap)"
done

# 3. Printing a full table.
echo
echo "== 3. printing a table: print() beside printf"
if [ -x "$tools/printbench" ]; then
  "$tools/printbench" -s 24 "$out" | sed 's/^/  /'
  if cmp -s "$out/print.txt" "$out/printf.txt"; then
    echo "  outputs byte-identical ($(wc -c <"$out/print.txt") bytes)"
  else
    echo "  OUTPUTS DIFFER: $(cmp "$out/print.txt" "$out/printf.txt" 2>&1 | head -n 1)"
  fi
  rm -f "$out/print.txt" "$out/printf.txt"
else
  echo "  skipped: $tools/printbench is not built (it needs the weightmap module)"
fi

# 4. The whole pipeline beside Jellyfish.
echo
echo "== 4. pipeline: readtally | LC_ALL=C sort | sumweights"
if [ ! -x "$bin/sumweights" ]; then
  echo "  skipped: $bin/sumweights is not built"
  exit 0
fi
export LC_ALL=C
sort_opts=${SORT_OPTS:--S 4G --parallel=4}
if [ "$sweep" = 1 ]; then
  echo "  sort alone on readtally's output ($(du -m "$out/readtally.txt" | cut -f1) MB), wall s:"
  best_t="" best_o=""
  for o in "-S 256M" "-S 1G" "-S 4G" "-S 50%" "-S 4G --parallel=1" "-S 4G --parallel=2" \
           "-S 4G --parallel=4" "-S 4G --parallel=8" "-S 4G --parallel=$(nproc)"; do
    # shellcheck disable=SC2086
    timed "$out/sorted.txt" sort $o -T "$out" "$out/readtally.txt"
    printf '    %-26s %7s s  %9s\n' "$o" "$T" "$(mb "$M")"
    if [ -z "$best_t" ] || awk -v a="$T" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then
      best_t=$T best_o=$o
    fi
  done
  sort_opts=$best_o
  echo "  fastest: sort $sort_opts"
  echo "  readtally -l in the pipeline (a smaller table dumps more often):"
  for l in 0 0.5; do
    # shellcheck disable=SC2086
    timed "$out/summed-l$l.txt" bash -c \
      "'$bin/readtally' -f '$reads' -k $k -q 33 -l $l 2>/dev/null | sort $sort_opts -T '$out' | '$bin/sumweights'"
    printf '    %-26s %7s s  %9s\n' "readtally -l $l" "$T" "$(mb "$M")"
  done
  if ! cmp -s "$out/summed-l0.txt" "$out/summed-l0.5.txt"; then
    same=$(cmp -s <(cut -f1 "$out/summed-l0.txt") <(cut -f1 "$out/summed-l0.5.txt") && echo same || echo DIFFERENT)
    echo "    (the sums differ in the last decimals: each dump rounds its weights to three decimals; k-mers: $same)"
  fi
  rm -f "$out/summed-l"*.txt "$out/sorted.txt"
fi
# shellcheck disable=SC2086
timed "$out/summed.txt" bash -c \
  "'$bin/readtally' -f '$reads' -k $k -q 33 2>/dev/null | sort $sort_opts -T '$out' | '$bin/sumweights'"
pl_t=$T pl_m=$M
row "readtally | sort $sort_opts | sumweights" "$pl_t" "$(mb "$pl_m")"
row "jellyfish count + dump" "$jf_t" "$(mb "$jf_m")"
echo "  pipeline / jellyfish: $(calc "$pl_t / $jf_t")x the wall time;" \
  "$(wc -l <"$out/summed.txt") distinct k-mers out"
