#!/usr/bin/env bash
# cores-busy.sh: the wall-clock shape of one command, the cores it keeps
# busy (its user and system time over the wall time) every STEP seconds,
# to find where threads wait: a serial start, a phase on fewer threads, a
# tail spent waiting for the disk.
#
#   bash bench/cores-busy.sh COMMAND [ARGS...]     (e.g. under taskset -c 0-7)
#
# prints "SECONDS CORES" a line to standard output, from the start of the
# command (whose own output goes to standard error), then "wall SECONDS"
# (to within a step: the end is seen at the next sample).
# Environment: STEP=0.5.
set -euo pipefail
[ $# -gt 0 ] || { echo "cores-busy.sh: give the command to run" >&2; exit 2; }
step=${STEP:-0.5}
hz=$(getconf CLK_TCK)
start=$(date +%s.%N)
"$@" >&2 &
pid=$!
last_t=$start
last_ticks=0
# utime and stime of the whole process (fields 14 and 15), which keep the
# time of threads that have ended.
while sleep "$step"; do
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || break
  [ -n "$ticks" ] || break
  now=$(date +%s.%N)
  awk -v t="$now" -v lt="$last_t" -v s="$start" -v n="$ticks" -v ln="$last_ticks" -v hz="$hz" \
    'BEGIN { printf "%.1f %.2f\n", t - s, (n - ln) / hz / (t - lt) }'
  last_t=$now
  last_ticks=$ticks
done
wait "$pid" || status=$?
awk -v t="$(date +%s.%N)" -v s="$start" 'BEGIN { printf "wall %.2f\n", t - s }'
exit "${status:-0}"
