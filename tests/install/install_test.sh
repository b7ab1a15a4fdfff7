#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a user would: the
# programs and scripts are there with their man pages (when the build made
# them: it needs help2man), and a program outside the project builds
# against the libraries through find_package and through pkg-config, without
# defining trustset::k.
#   install_test.sh BUILD_DIR CXX [EXTRA_FLAGS]
set -euo pipefail
build=$1 cxx=$2 extra=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qtally-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

tools="readtally sumweights sumcounts count-kmers counts-text parallel-count trustcheck weighthist readfix"
# The MPI program is built where Open MPI is.
[ ! -x "$build/bin/count-kmers-mpi" ] || tools="$tools count-kmers-mpi"
for tool in $tools; do
  [ -x "$prefix/bin/$tool" ] || fail "bin/$tool is not installed"
done
"$prefix/bin/sumweights" --version >/dev/null || fail "the installed sumweights does not run"
# Each page names its program, with a synopsis and the version.
if [ -d "$build/man" ]; then
  version=$(cat "$build/qtally-version.txt")
  for tool in $tools; do
    page=$(find "$prefix" -path "*/man/man1/$tool.1")
    [ -n "$page" ] || fail "no man page $tool.1 under share/man/man1"
    upper=$(printf '%s' "$tool" | tr 'a-z' 'A-Z')
    grep -q "^\.TH $upper \"1\" .*\"$tool $version\"" "$page" || fail "$tool.1 has no title line for $tool $version"
    grep -q '^\.SH SYNOPSIS' "$page" || fail "$tool.1 has no synopsis"
    grep -qF "$tool \\- " "$page" || fail "$tool.1 has no NAME line"
  done
fi
# weighthist's library is the program's own.
[ -z "$(find "$prefix" -name 'libweighthist*' -o -name weighthist.h)" ] || fail "libweighthist is installed"

want=$(printf 'k=4 trusted=1 untrusted=0\nACGT\t1.750')

# find_package(qtally) with the imported targets.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "find_package(qtally) failed"; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the find_package consumer does not build"; }
got=$("$work/consumer/consumer") || fail "the find_package consumer failed"
[ "$got" = "$want" ] || fail "the find_package consumer printed: $got"

# pkg-config, relocated: the files find the prefix from where they lie.
libdir=$(dirname "$(find "$prefix" -name trustset.pc -path '*/pkgconfig/*' | head -n 1)")
[ -f "$libdir/weightmap.pc" ] || fail "no weightmap.pc beside trustset.pc"
flags=$(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs trustset weightmap) || fail "pkg-config failed"
# shellcheck disable=SC2086  # the flags are several words
"$cxx" -std=c++17 $extra "$here/consumer/consumer.cpp" -o "$work/pc-consumer" $flags ||
  fail "the pkg-config consumer does not build with: $flags"
got=$("$work/pc-consumer") || fail "the pkg-config consumer failed"
[ "$got" = "$want" ] || fail "the pkg-config consumer printed: $got"
[ "$(PKG_CONFIG_PATH=$libdir pkg-config --modversion trustset)" = "$(cat "$build/qtally-version.txt")" ] ||
  fail "trustset.pc has another version than the build"
echo "install test: the programs, find_package(qtally) and pkg-config all work"
