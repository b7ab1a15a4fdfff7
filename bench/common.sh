# common.sh: the start the benchmarks share, sourced by them once they are
# at the top of the tree.
#
# Sets build (BUILD, default build), bin (its programs), tools (its
# benchmark programs and simreads), data (BENCH_DIR, default
# BUILD/bench-data) and nreads (READS, default 4000000), and defines:
#   die MESSAGE...        prints "SCRIPT: MESSAGE" on stderr and exits 1
#   need_built HINT P...  stops, naming HINT, unless every P is in $bin
#                         or $tools
#   need_tools P...       stops unless every P is on the PATH
#   make_reads            sets reads to $data/reads-$nreads.fq, the
#                         simulated reads (100 bases, 5 Mb random genome),
#                         made once and reused
build=${BUILD:-build}
bin=$build/bin
tools=$build/tools
data=${BENCH_DIR:-$build/bench-data}
nreads=${READS:-4000000}
build_first="build first: cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DQT_BENCH=ON && cmake --build $build -j \"\$(nproc)\""

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

need_built() {
  local hint=$1 p
  shift
  for p in "$@"; do
    [ -x "$bin/$p" ] || [ -x "$tools/$p" ] || die "$p is missing from $bin and $tools; $hint"
  done
}

need_tools() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || die "$p is missing; run: bash scripts/install-deps --bench"
  done
}

make_reads() {
  mkdir -p "$data"
  reads=$data/reads-$nreads.fq
  if [ ! -s "$reads" ]; then
    echo "generating $nreads reads into $reads" >&2
    "$tools/simreads" -n "$nreads" -l 100 -g 5000000 -s 7 -q 33 >"$reads.part"
    mv "$reads.part" "$reads"
  fi
}
