#!/usr/bin/env bash
# Fails when a CTest name carries a printed parameter (gtest's
# "# GetParam() = 64-byte object <...>"): every case is to have a name.
set -euo pipefail
ctest=$1 build=$2
names=$("$ctest" -N --test-dir "$build" | sed -n 's/^ *Test *#[0-9]*: //p')
[[ -n $names ]] || { echo "no tests listed in $build"; exit 1; }
if bad=$(grep -E -e '-byte object|GetParam\(\)' <<< "$names"); then
  echo "test names with a printed parameter (give the suite a name generator):"
  echo "$bad" | head -20
  exit 1
fi
echo "$(wc -l <<< "$names") test names, none with a printed parameter"
