# Sourced by the project's scripts that run from the source tree (demo,
# check, install-deps): -h and --help print the script's opening comment to
# standard output, --version the project's version as CMakeLists.txt sets it.
# Anything else returns, for the script to go on.
help_or_version() {
  local script=$1
  case ${2:-} in
    -h | --help)
      sed -n '2,/^[^#]/s/^# \{0,1\}\(.*\)/\1/p' "$script"
      exit 0 ;;
    --version)
      printf '%s %s\n' "$(basename "$script")" \
        "$(sed -n 's/^project(qtally VERSION \([0-9.]*\).*/\1/p' "$(dirname "$script")/../CMakeLists.txt")"
      exit 0 ;;
  esac
}
