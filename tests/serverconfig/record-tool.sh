#!/bin/sh
# A recording stand-in for the daemon, systemctl, loginctl or xdg-open: appends its name
# and arguments, one per line and then a line "--", to $KS_RECORD_DIR/calls, in one write
# (openers run side by side); the daemon appends what it read on standard input to
# $KS_RECORD_DIR/input. systemctl's "is-active" answers $KS_UNIT_ACTIVE (0 active, else
# not); $KS_RECORD_SLEEP makes it hang that long in a child whose pid goes to
# $KS_RECORD_DIR/sleeper.
name=$(basename "$0")
record=$(printf '%s\n' "$name" "$@" --)
printf '%s\n' "$record" >>"$KS_RECORD_DIR/calls"
if [ "$name" = KSServerStarter ]; then
  cat >>"$KS_RECORD_DIR/input"
fi
if [ -n "$KS_RECORD_SLEEP" ]; then
  sleep "$KS_RECORD_SLEEP" &
  echo $! >"$KS_RECORD_DIR/sleeper"
  wait
fi
if [ "$name" = systemctl ]; then
  for argument in "$@"; do
    if [ "$argument" = is-active ]; then exit "${KS_UNIT_ACTIVE:-3}"; fi
  done
fi
exit 0
