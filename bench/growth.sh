#!/usr/bin/env bash
# growth.sh: how count-kmers grows with the data, beside KMC 3 and
# Jellyfish 2, on the large ART read set of bench/make-big.sh.
#
#   bash bench/growth.sh      (after a Release build in build/, bash
#                              scripts/install-deps --bench and bash
#                              bench/make-big.sh)
#
# For the first N parts of the set (N in PARTS) and each k in KS, times
# (wall seconds, peak RSS from /usr/bin/time) with THREADS threads pinned by
# PIN:
#   ck-text    count-kmers -l LIMIT, its text to /dev/null
#   ck-bin     count-kmers -l LIMIT -b FILE (and the file's bytes a k-mer)
#   kmc        KMC 3 count: kmc -kK -mLIMIT -tTHREADS -ci1 -cs4294967295
#   kmc+dump   that count, then kmc_tools transform ... dump to /dev/null
#              (the time is the sum of the two, the peak the larger)
#   jf         Jellyfish 2 count -C
#   jf+dump    that count, then jellyfish dump -c -t to /dev/null
# Each round runs every command once for every N and k in turn; the figures
# are the medians of REPEAT rounds. The table gives, for each command, the
# growth (its time at N parts / its time at 1 part, when 1 is in PARTS) and
# for count-kmers the ratio to KMC (text against KMC count + dump, binary
# against KMC count alone) and what its report line says of spills of the
# last run; below it, whether count-kmers' number of
# distinct k-mers equals KMC's at each N and k. Exit status 1 when one
# differs.
#
# Environment:
#   BUILD=build          build folder holding bin/
#   BIG_DIR=...          the read set [BENCH_DIR/big, as make-big.sh makes it]
#   BENCH_DIR=...        bench data folder [BUILD/bench-data]; the scratch
#                        folder (counts, databases, spills: about 15 GB at
#                        10 parts) goes under it, or under WORK_DIR
#   PARTS="1 2 5 10"     numbers of parts counted together
#   KS="21 31"           k-mer lengths
#   THREADS=8  PIN="taskset -c 0-7"  LIMIT=8 (GB: -l for count-kmers, -m for KMC)
#   REPEAT=3             rounds
#   TOOLS="ck-text ck-bin kmc jf"    the commands to run (kmc brings
#                        kmc+dump, jf brings jf+dump)
#   JF_HASH=80           Jellyfish's -s in millions of k-mers a part
# On a shared machine run it under flock with the other heavy jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
big=${BIG_DIR:-$data/big}
parts_list=${PARTS:-1 2 5 10}
ks=${KS:-21 31}
threads=${THREADS:-8}
pin=${PIN:-taskset -c 0-7}
limit=${LIMIT:-8}
repeat=${REPEAT:-3}
tools_list=${TOOLS:-ck-text ck-bin kmc jf}
jf_hash=${JF_HASH:-80}

need_built "$build_first" count-kmers
need_tools /usr/bin/time
case " $tools_list " in *" kmc "*) need_tools kmc kmc_tools ;; esac
case " $tools_list " in *" jf "*) need_tools jellyfish ;; esac
most=1
for n in $parts_list; do [ "$n" -gt "$most" ] && most=$n; done
for ((i = 1; i <= most; ++i)); do
  f=$(printf '%s/part-%02d.fq' "$big" "$i")
  [ -s "$f" ] || die "$f is missing; make the set with: BIG_DIR=$big bash bench/make-big.sh"
done

mkdir -p "${WORK_DIR:-$data}"
work=$(mktemp -d "${WORK_DIR:-$data}/growth.XXXXXX")
trap 'rm -rf "$work"' EXIT
files() {  # files N: the first N parts
  local i
  for ((i = 1; i <= $1; ++i)); do printf '%s/part-%02d.fq ' "$big" "$i"; done
}

# run NAME N K COMMAND: one timed run, "wall_s peak_kb" appended to
# $work/NAME.N.K; standard error kept in $work/last.err.
run() {
  local name=$1 n=$2 k=$3
  shift 3
  # shellcheck disable=SC2086  # PIN is a command and its arguments
  /usr/bin/time -f '%e %M' -o "$work/time" $pin bash -c "$*" >/dev/null 2>"$work/last.err" ||
    { tail -n 5 "$work/last.err" >&2; die "$name failed at $n parts, k = $k: $*"; }
  cat "$work/time" >>"$work/$name.$n.$k"
}
# two NAME N K: the last two runs of NAME.count and NAME.dump as one run of NAME.
two() {
  paste -d' ' <(tail -n 1 "$work/$1.count.$2.$3") <(tail -n 1 "$work/$1.dump.$2.$3") |
    awk '{ printf "%.2f %d\n", $1 + $3, ($2 > $4 ? $2 : $4) }' >>"$work/$1+dump.$2.$3"
}

round() {
  local n k in
  for n in $parts_list; do
    in=$(files "$n")
    for k in $ks; do
      for t in $tools_list; do
        case $t in
          ck-text)
            run ck-text "$n" "$k" "$bin/count-kmers -q 33 -k $k -j $threads -l $limit -T $work $in"
            grep -Eo '^[0-9]+ k-mers written' "$work/last.err" | cut -d' ' -f1 >"$work/ck-distinct.$n.$k"
            # What the report line adds after the number: the spills, if any.
            sed -n 's/^[0-9]* k-mers written *//p' "$work/last.err" | tail -n 1 >"$work/ck-spills.$n.$k"
            ;;
          ck-bin)
            run ck-bin "$n" "$k" "$bin/count-kmers -q 33 -k $k -j $threads -l $limit -T $work -b $work/c.qtc $in"
            echo "$(stat -c %s "$work/c.qtc") $(grep -Eo '^[0-9]+ k-mers written' "$work/last.err" | cut -d' ' -f1)" \
              >"$work/ck-bin-bytes.$n.$k"
            rm -f "$work/c.qtc"
            ;;
          kmc)
            rm -rf "$work/kmc" && mkdir -p "$work/kmc"
            # shellcheck disable=SC2086
            printf '%s\n' $in >"$work/kmc.list"
            run kmc.count "$n" "$k" "kmc -k$k -m$limit -t$threads -ci1 -cs4294967295 -fq @$work/kmc.list $work/kmc/db $work/kmc >&2"
            sed -n 's/^ *No. of unique counted k-mers *: *//p' "$work/last.err" >"$work/kmc-distinct.$n.$k"
            run kmc.dump "$n" "$k" "kmc_tools -t$threads transform $work/kmc/db dump /dev/stdout"
            two kmc "$n" "$k"
            rm -rf "$work/kmc"
            ;;
          jf)
            run jf.count "$n" "$k" "jellyfish count -m $k -C -t $threads -s $((jf_hash * n))M -o $work/mers.jf $in"
            run jf.dump "$n" "$k" "jellyfish dump -c -t $work/mers.jf"
            two jf "$n" "$k"
            rm -f "$work"/mers.jf*
            ;;
          *) die "unknown tool \"$t\" in TOOLS (ck-text ck-bin kmc jf)" ;;
        esac
      done
    done
  done
}

echo "reads: the first N of $(find "$big" -maxdepth 1 -name 'part-*.fq' | wc -l) parts in $big ($(du -mL "$big/part-01.fq" | cut -f1) MB a part)"
echo "machine: $(nproc --all) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$threads threads under '$pin', -l $limit / -m$limit; $repeat rounds, commands alternated within each; medians"
for ((r = 1; r <= repeat; ++r)); do
  round
  echo "  round $r done" >&2
done

# median FILE FIELD
median() { sort -n -k"$2","$2" "$1" | awk -v f="$2" '{ v[NR] = $f } END { print v[int((NR + 1) / 2)] }'; }
secs() { median "$work/$1.$2.$3" 1; }
have() { [ -s "$work/$1.$2.$3" ]; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }'; }

echo
printf '%3s %5s  %-12s %8s %8s %7s  %-22s %s\n' k parts command "wall s" "peak GB" growth "ours / KMC" note
for k in $ks; do
  for n in $parts_list; do
    for name in ck-text ck-bin kmc.count kmc+dump jf.count jf+dump; do
      have "$name" "$n" "$k" || continue
      s=$(secs "$name" "$n" "$k")
      peak=$(awk -v kb="$(median "$work/$name.$n.$k" 2)" 'BEGIN { printf "%.2f", kb / 1048576 }')
      growth=-
      have "$name" 1 "$k" && growth=$(ratio "$s" "$(secs "$name" 1 "$k")")
      vs="" note=""
      case $name in
        ck-text)
          have kmc+dump "$n" "$k" && vs="$(ratio "$s" "$(secs kmc+dump "$n" "$k")") of KMC+dump"
          note=$(cat "$work/ck-spills.$n.$k")
          ;;
        ck-bin)
          have kmc.count "$n" "$k" && vs="$(ratio "$s" "$(secs kmc.count "$n" "$k")") of KMC count"
          read -r bytes kmers <"$work/ck-bin-bytes.$n.$k"
          note="$(ratio "$bytes" "$kmers") bytes a k-mer"
          ;;
      esac
      printf '%3s %5s  %-12s %8s %8s %7s  %-22s %s\n' "$k" "$n" "${name/.count/}" "$s" "$peak" "$growth" "$vs" "$note"
    done
  done
done

echo
status=0
for k in $ks; do
  for n in $parts_list; do
    ours=$(cat "$work/ck-distinct.$n.$k" 2>/dev/null || true)
    [ -n "$ours" ] || ours=$(cut -d' ' -f2 "$work/ck-bin-bytes.$n.$k" 2>/dev/null || true)
    theirs=$(cat "$work/kmc-distinct.$n.$k" 2>/dev/null || true)
    if [ -z "$ours" ] || [ -z "$theirs" ]; then
      echo "  distinct k-mers, k = $k, N = $n: count-kmers ${ours:-not run}, KMC ${theirs:-not run}"
    elif [ "$ours" = "$theirs" ]; then
      echo "  distinct k-mers, k = $k, N = $n: $ours, the same as KMC's"
    else
      echo "  distinct k-mers, k = $k, N = $n: count-kmers $ours, KMC $theirs: DIFFERENT"
      status=1
    fi
  done
done
exit $status
