#!/usr/bin/env bash
# scripts/demo runs the whole job on the bundled example with the programs
# of this build: the histogram has a coverage peak (so -c auto finds a
# cutoff), every file it names is there, and it ends with its four lines.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qtally-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "demo test: $*" >&2; exit 1; }

out=$(cd "$work" && BUILD=$build bash "$src/scripts/demo" out 2>"$work/err") ||
  { cat "$work/err"; fail "scripts/demo failed"; }
[ ! -s "$work/err" ] || fail "scripts/demo wrote to standard error: $(cat "$work/err")"
d=$work/out
want="counted:  $d/counts.tsv, 17197 k-mers of 15 bases from examples/ecoli-40x.fq
drawn:    $d/hist.png, the histogram of $d/hist.tsv; suggested cutoff 2.5 (error peak at 0, coverage peak at 33, valley at 7)
trusted:  $d/trusted.bits, the 9974 k-mers of weight 2.5 or more and their reverse complements
checked:  $d/untrusted.tsv, 4000 reads, 3463 with every k-mer trusted"
[ "$out" = "$want" ] || fail "it printed:
$out
instead of:
$want"
[ "$(head -c 8 "$d/hist.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "hist.png is not a PNG"
[ "$(stat -c %s "$d/trusted.bits")" = $((1 << 27)) ] || fail "trusted.bits is not a k = 15 bitmap"
[ "$(wc -l <"$d/hist.tsv")" -gt 33 ] || fail "hist.tsv stops before the coverage peak"
echo "demo test: the four lines and every file"
