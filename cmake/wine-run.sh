#!/usr/bin/env bash
# Runs a Windows program of the build under wine (the cross builds' emulator:
# tests, test discovery and build steps).
#   wine-run.sh PROGRAM [ARGS...]      (VYO_WINE names another wine than wine)
# Under heavy load wine now and then fails to start a program at all: it then
# says "ShellExecuteEx failed" and the program never ran. Such a start is made
# once more; a program that ran keeps its own output and exit status.
set -uo pipefail
wine=${VYO_WINE:-wine}
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
trap 'rm -f "$err"' EXIT
for attempt in 1 2; do
  # stderr reaches the caller as it comes and is kept to be read afterwards.
  { "$wine" "$@" 2>&1 1>&3 3>&- | tee "$err" >&2; } 3>&1
  rc=${PIPESTATUS[0]}
  grep -q "ShellExecuteEx failed" "$err" || exit "$rc"
  [[ $attempt == 1 ]] && echo "wine-run: wine could not start $1; starting it once more" >&2
done
exit "$rc"
