#!/bin/sh
# A recording systemctl for the supervision tests. Every call is appended to $STUB/calls. The
# verb's exit status is $STUB/exit-<verb> (0 when absent) and its error output $STUB/stderr-<verb>.
# is-active answers active from the call numbered $STUB/active-after on (never when absent); when
# $STUB/vanish-at holds N, the stub takes away its own execute permission at call N, so the calls
# after it cannot start (until the test gives it back). Only absolute paths: PATH holds nothing
# but this stub.
d="$SYSTEMCTL_STUB"
echo "$*" >> "$d/calls"
verb="$2"
if [ "$verb" = "is-active" ]; then
  n=$(( $(/bin/cat "$d/is-active.count" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$d/is-active.count"
  if [ -f "$d/vanish-at" ] && [ "$n" -eq "$(/bin/cat "$d/vanish-at")" ]; then /bin/chmod -x "$0"; fi
  if [ -f "$d/active-after" ] && [ "$n" -ge "$(/bin/cat "$d/active-after")" ]; then exit 0; fi
  exit 3
fi
[ -f "$d/stderr-$verb" ] && /bin/cat "$d/stderr-$verb" >&2
[ -f "$d/exit-$verb" ] && exit "$(/bin/cat "$d/exit-$verb")"
exit 0
