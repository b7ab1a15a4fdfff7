#!/usr/bin/env bash
# scripts/check builds in folders of its own and never configures or builds
# in a user's build/. Runs a copy of the script in a scratch tree, with
# cmake, ctest and a fuzz target replaced by stand-ins that log their
# arguments.
#   check_folders_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qtally-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check folders test: $*" >&2; exit 1; }

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build" "$work/stubs"
cp "$src/scripts/check" "$src/scripts/help-version.sh" "$tree/scripts/"
echo "a user's Release cache" >"$tree/build/CMakeCache.txt"

cat >"$work/stubs/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$STUB_LOG"
# A build of the fuzz folder leaves one target that reports a short run.
if [ "$1" = "--build" ] && [ "${2%-fuzz}" != "$2" ]; then
  mkdir -p "$2/fuzz"
  printf '#!/bin/sh\necho "Done 3 runs in 0 second(s)"\n' >"$2/fuzz/fuzz_stub"
  chmod +x "$2/fuzz/fuzz_stub"
fi
STUB
printf '#!/usr/bin/env bash\necho "ctest $*" >>"$STUB_LOG"\n' >"$work/stubs/ctest"
chmod +x "$work/stubs/cmake" "$work/stubs/ctest"

export STUB_LOG=$work/log
out=$(cd "$work" && PATH="$work/stubs:$PATH" FUZZ_SECONDS=1 bash "$tree/scripts/check" 2>&1) ||
  { echo "$out"; fail "scripts/check failed with the stand-ins"; }
[ "$(tail -n 1 <<<"$out")" = "all checks passed" ] || { echo "$out"; fail "no closing line"; }

# Every folder that cmake or ctest was given: -B DIR, --build DIR, --test-dir DIR.
dirs=$(grep -Eo -- '(-B|--build|--test-dir) [^ ]+' "$STUB_LOG" | awk '{print $2}' | sort -u)
[ -n "$dirs" ] || fail "no build folder in: $(cat "$STUB_LOG")"
for d in $dirs; do
  case $d in
    build-check | build-check-*) ;;
    *) fail "scripts/check uses the folder $d" ;;
  esac
done
[ "$(cat "$tree/build/CMakeCache.txt")" = "a user's Release cache" ] || fail "build/ was changed"
[ "$(ls "$tree/build")" = "CMakeCache.txt" ] || fail "something was written into build/"
echo "check folders test: scripts/check used only $(echo $dirs)"
