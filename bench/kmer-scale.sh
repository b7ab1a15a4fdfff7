#!/usr/bin/env bash
# kmer-scale.sh: count-kmers on large read sets, time and peak memory, in
# alternated runs beside an older build of it and beside KMC.
#
#   bash bench/kmer-scale.sh NAME=GLOB...    (after a Release build in build/)
#
# e.g. bash bench/kmer-scale.sh L=/data/L.fq 1=/data/big/part-01.fq '10=/data/big/part-*.fq'
# (the big set is made by bench/make-big.sh). For each set and each k the
# programs run one after the other, RUNS times over, pinned to CORES with
# THREADS workers and -l LIMIT, the output to /dev/null; each run prints
#   SET k PROGRAM seconds peak-MB
# where PROGRAM is new (build/bin/count-kmers), new-b (the same with -b, a
# binary count file, into the temporary folder), old and old-b (OLD, when
# set: the path of an older count-kmers), and
# kmc / kmc+dump (KMC 3's count, -ci1 -cs100000, and count plus kmc_dump,
# when KMC=1 and kmc is on the PATH).
#
# Environment: BUILD=build, OLD=, K="31", RUNS=2, CORES=0-7, THREADS=8,
# LIMIT=8 (gigabytes, and KMC's -m), BINARY=1, KMC=1, TMPDIR (spills, KMC's
# temporary files and the binary output).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
need_built "build first" count-kmers
need_tools taskset
[ -x /usr/bin/time ] || die "needs /usr/bin/time (Debian package time)"
[ $# -gt 0 ] || die "give the sets as NAME=GLOB (see the top of this script)"

ks=${K:-31}
runs=${RUNS:-2}
cores=${CORES:-0-7}
threads=${THREADS:-8}
limit=${LIMIT:-8}
old=${OLD:-}
kmc_too=${KMC:-1}
binary_too=${BINARY:-1}
if [ "$kmc_too" = 1 ] && ! command -v kmc >/dev/null; then kmc_too=0; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kmer-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command pinned, prints "seconds peak-MB"; stops on failure.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" taskset -c "$cores" "$@" >/dev/null 2>"$work/err" ||
    die "failed: $* ($(tail -1 "$work/err"))"
  awk '{printf "%s %.0f\n", $1, $2 / 1024}' "$work/time"
}

for spec in "$@"; do
  name=${spec%%=*}
  # shellcheck disable=SC2206  # the glob is meant to expand
  files=(${spec#*=})
  [ -e "${files[0]}" ] || die "no input for $spec"
  printf '%s\n' "${files[@]}" >"$work/list"
  for k in $ks; do
    for ((run = 1; run <= runs; run++)); do
      echo "$name $k new $(timed "$bin/count-kmers" -j "$threads" -l "$limit" -k "$k" -o /dev/null "${files[@]}")"
      if [ "$binary_too" = 1 ]; then
        echo "$name $k new-b $(timed "$bin/count-kmers" -j "$threads" -l "$limit" -k "$k" -b "$work/out.bin" "${files[@]}")"
        rm -f "$work/out.bin"
      fi
      if [ -n "$old" ]; then
        echo "$name $k old $(timed "$old" -j "$threads" -l "$limit" -k "$k" -o /dev/null "${files[@]}")"
        if [ "$binary_too" = 1 ]; then
          echo "$name $k old-b $(timed "$old" -j "$threads" -l "$limit" -k "$k" -b "$work/out.bin" "${files[@]}")"
          rm -f "$work/out.bin"
        fi
      fi
      if [ "$kmc_too" = 1 ]; then
        mkdir -p "$work/kmc"
        read -r count mem < <(timed kmc -k"$k" -m"$limit" -t"$threads" -ci1 -cs100000 @"$work/list" "$work/db" "$work/kmc")
        read -r dump _ < <(timed kmc_dump "$work/db" /dev/null)
        echo "$name $k kmc $count $mem"
        echo "$name $k kmc+dump $(echo "$count + $dump" | bc) $mem"
        rm -f "$work/db".*
      fi
    done
  done
done
