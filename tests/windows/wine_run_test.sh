#!/usr/bin/env bash
# cmake/wine-run.sh against a stand-in wine: a start that wine failed is made
# once more, a program that ran is never run again, and its output and exit
# status reach the caller unchanged.
#   wine_run_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
run=$1/cmake/wine-run.sh
# The stand-in is run, so under the build tree rather than /tmp (maybe noexec).
work=$(mktemp -d "$2/wine-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# The stand-in wine: its Nth start does what "$work/plan" line N says:
# "nostart" (wine's own failure) or "run CODE" (the program prints its
# arguments and exits with CODE).
cat >"$work/wine" <<'STANDIN'
#!/usr/bin/env bash
n=$(($(cat "$WORK/starts" 2>/dev/null || echo 0) + 1))
echo "$n" >"$WORK/starts"
read -r what code < <(sed -n "${n}p" "$WORK/plan")
if [[ $what == nostart ]]; then
  echo "Application could not be started, or no application associated with the specified file." >&2
  echo "ShellExecuteEx failed: Internal error." >&2
  exit 1
fi
echo "out: $*"
echo "err: $*" >&2
exit "$code"
STANDIN
chmod +x "$work/wine"

# name | plan (starts, ";"-separated) | exit status | starts | stdout
cases=(
  "runs at once|run 0|0|1|out: prog.exe a b"
  "its own failure is not run again|run 7|7|1|out: prog.exe a b"
  "a failed start is made once more|nostart;run 3|3|2|out: prog.exe a b"
  "two failed starts give up|nostart;nostart|1|2|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name plan want_rc want_starts want_out <<<"$c"
  rm -f "$work/starts"
  tr ';' '\n' <<<"$plan" >"$work/plan"
  out=$(WORK=$work VYO_WINE=$work/wine bash "$run" prog.exe a b 2>"$work/err")
  rc=$?
  starts=$(cat "$work/starts")
  [[ $rc == "$want_rc" ]] || { echo "FAIL ($name): exit status $rc, wanted $want_rc"; failures=$((failures + 1)); }
  [[ $starts == "$want_starts" ]] || { echo "FAIL ($name): $starts starts, wanted $want_starts"; failures=$((failures + 1)); }
  [[ $out == "$want_out" ]] || { echo "FAIL ($name): stdout '$out', wanted '$want_out'"; failures=$((failures + 1)); }
  if [[ $plan == *"run "* ]] && ! grep -qx "err: prog.exe a b" "$work/err"; then
    echo "FAIL ($name): the program's stderr did not come through"; failures=$((failures + 1))
  fi
  if [[ $plan == nostart* ]] && ! grep -q "starting it once more" "$work/err"; then
    echo "FAIL ($name): the second start is not told"; failures=$((failures + 1))
  fi
done
[[ $failures == 0 ]] && echo "all ${#cases[@]} cases passed"
exit $((failures > 0))
