#!/usr/bin/env bash
# The source tree's scripts answer -h, --help and --version at once, on
# standard output with status 0, and do nothing else.
#   help_version_test.sh SOURCE_DIR
set -euo pipefail
src=$1
fail() { echo "help/version test: $*" >&2; exit 1; }
version=$(sed -n 's/^project(qtally VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
work=$(mktemp -d "${TMPDIR:-/tmp}/qtally-scripts.XXXXXX")
trap 'rm -rf "$work" "$work.err"' EXIT
for name in demo check install-deps; do
  for opt in -h --help; do
    out=$(cd "$work" && bash "$src/scripts/$name" "$opt" 2>"$work.err") || fail "$name $opt: status $?"
    [ ! -s "$work.err" ] || fail "$name $opt wrote to standard error: $(cat "$work.err")"
    first=$(sed -n 2p "$src/scripts/$name" | sed 's/^# //')
    [ "$(head -n 1 <<<"$out")" = "$first" ] || fail "$name $opt: first line \"$(head -n 1 <<<"$out")\""
  done
  out=$(cd "$work" && bash "$src/scripts/$name" --version) || fail "$name --version: status $?"
  [ "$out" = "$name $version" ] || fail "$name --version printed \"$out\""
done
# Nothing was built, installed or written.
[ -z "$(ls -A "$work")" ] || fail "files left: $(ls -A "$work")"
echo "scripts answer -h, --help and --version"
