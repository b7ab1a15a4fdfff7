#!/usr/bin/env bash
# limits.sh: peak resident memory of count-kmers against its -l, where the
# limit is hardest to keep: one very long read, and many workers on a tiny
# input.
#
#   bash bench/limits.sh           (after a Release build in build/)
#
# Makes a FASTQ file of one read of LONG bases (random, 1 Mb repeated with
# changes; qualities at offset 33) and a tiny one of 2000 simulated reads,
# then runs count-kmers at k = 31 on the long read under -l 0.1 and -l 0.5
# and with -j 256 on the tiny input under -l 0.1, and prints the limit, the
# peak resident set (GNU time) and the time. Each output is compared with
# the same count under the default limit. Needs about 4 * LONG bytes of disk
# in the work folder (the input, and the read's spill under -T).
#
# Environment: BUILD=build, LONG=100000000, WORK=a fresh folder under $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
bin=$build/bin
long=${LONG:-100000000}
die() { echo "limits.sh: $*" >&2; exit 1; }
for p in "$bin/count-kmers" "$bin/simreads" /usr/bin/time; do
  [ -x "$p" ] || die "$p is missing (build first; GNU time: bash scripts/install-deps --bench)"
done
command -v python3 >/dev/null || die "python3 is missing"

work=${WORK:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT

python3 - "$long" >"$work/long.fq" <<'EOF'
import random, sys
n = int(sys.argv[1])
random.seed(9)
block = bytes(random.choice(b'ACGT') for _ in range(1 << 20))
quals = bytes(random.randrange(35, 74) for _ in range(1 << 20))
out = sys.stdout.buffer
out.write(b'@long\n')
for at in range(0, n, 1 << 20):
    b = bytearray(block[:min(1 << 20, n - at)])
    for _ in range(len(b) // 500):
        b[random.randrange(len(b))] = random.choice(b'ACGTN')
    out.write(b)
out.write(b'\n+\n')
for at in range(0, n, 1 << 20):
    out.write(quals[:min(1 << 20, n - at)])
out.write(b'\n')
EOF
"$bin/simreads" -n 2000 -l 100 -g 20000 -s 3 -q 33 >"$work/tiny.fq"

printf '  %-34s %12s %14s %8s  %s\n' run "limit MB" "peak RSS MB" "time s" bytes
run() {
  local what=$1 gb=$2
  shift 2
  "$bin/count-kmers" -k 31 -T "$work" -o "$work/want.tsv" "$@" 2>/dev/null
  /usr/bin/time -f '%M %e' -o "$work/rss" "$bin/count-kmers" -k 31 -l "$gb" -T "$work" -o "$work/got.tsv" "$@" \
    2>"$work/err" || { cat "$work/err" >&2; die "$what failed"; }
  local same=differ
  cmp -s "$work/want.tsv" "$work/got.tsv" && same=same
  read -r rss secs <"$work/rss"
  awk -v w="$what" -v g="$gb" -v r="$rss" -v t="$secs" -v s="$same" \
    'BEGIN { printf "  %-34s %12.1f %14.1f %8.2f  %s\n", w, g * 1024, r / 1024, t, s }'
}
run "a read of $long bases, -l 0.1" 0.1 -q 33 "$work/long.fq"
run "a read of $long bases, -l 0.5" 0.5 -q 33 "$work/long.fq"
run "-j 256 on 2000 reads, -l 0.1" 0.1 -j 256 "$work/tiny.fq"
