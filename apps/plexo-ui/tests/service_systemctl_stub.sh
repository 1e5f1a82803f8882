#!/bin/sh
# A systemctl that runs a real process as the unit, for the lifecycle tests. Every call is appended
# to $SYSTEMCTL_STUB/calls. The unit's process id is in $SYSTEMCTL_STUB/pid; is-active answers
# active while that process lives (a zombie counts as ended). restart ends the unit's process
# (SIGTERM, then waiting for it) and starts $SYSTEMCTL_STUB/start in its place, in a session of
# its own, its output appended to $SYSTEMCTL_STUB/unit.out and unit.err; enable --now starts it
# unless it runs. A verb's exit status can be forced with $SYSTEMCTL_STUB/exit-<verb> and its
# error output with $SYSTEMCTL_STUB/stderr-<verb>; $SYSTEMCTL_STUB/delay-<verb> holds the seconds a
# verb waits before it does anything else. Only absolute paths: PATH may hold nothing but
# this stub.
d="$SYSTEMCTL_STUB"
echo "$*" >> "$d/calls"
verb="$2"

alive() {
  [ -f "$d/pid" ] || return 1
  pid=$(/bin/cat "$d/pid")
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
  # The third field of /proc/<pid>/stat is the state; the command name before it is in brackets.
  state=$(/bin/sed -e 's/^.*) //' -e 's/ .*$//' "/proc/$pid/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != "Z" ] && [ "$state" != "X" ]
}

stop_unit() {
  if alive; then
    /bin/kill -TERM "$(/bin/cat "$d/pid")" 2>/dev/null
    n=0
    while alive && [ "$n" -lt 3000 ]; do /bin/sleep 0.01; n=$((n + 1)); done
  fi
  /bin/rm -f "$d/pid"
}

start_unit() {
  /usr/bin/setsid /bin/sh "$d/start" >> "$d/unit.out" 2>> "$d/unit.err" < /dev/null &
  echo $! > "$d/pid"
}

[ -f "$d/delay-$verb" ] && /bin/sleep "$(/bin/cat "$d/delay-$verb")"
[ -f "$d/stderr-$verb" ] && /bin/cat "$d/stderr-$verb" >&2
[ -f "$d/exit-$verb" ] && exit "$(/bin/cat "$d/exit-$verb")"
case "$verb" in
  is-active) alive && exit 0; exit 3 ;;
  restart) stop_unit; start_unit ;;
  enable) alive || start_unit ;;
  stop) stop_unit ;;
esac
exit 0
