#!/bin/sh
# Runs a program with the arguments given (--help or --version, as help2man
# asks) and passes on its text in the shape help2man reads: "Usage:" where
# the program says "usage:" or has a .USAGE. heading, the text under a
# .DESCRIPTION. heading at the margin, and "Options:" for an .OPTIONS.
# heading, so that the page gets its SYNOPSIS, DESCRIPTION and OPTIONS.
#   man-help.sh PROGRAM ARG...
set -e
prog=$1
shift
out=$("$prog" "$@")
printf '%s\n' "$out" | awk '
  /^\.USAGE\.$/ { usage = 1; next }
  usage && NF { sub(/^ +/, ""); print "Usage: " $0; usage = 0; next }
  usage { next }
  /^\.DESCRIPTION\.$/ { description = 1; next }
  /^\.OPTIONS\.$/ { print "Options:"; description = 0; next }
  description { sub(/^  /, "") }
  { sub(/^usage: /, "Usage: "); print }'
