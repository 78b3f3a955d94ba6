#!/usr/bin/env bash
# scripts/install-deps.sh where dpkg and apt-get are absent (run with a PATH
# that holds every program of this machine but those), and as a user who may
# not install, with a dpkg-query that finds nothing installed.
#   install_deps_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
script=$src/scripts/install-deps.sh
# Its stand-in programs are run, so under the build tree rather than /tmp,
# which may be mounted noexec.
work=$(mktemp -d "$2/install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL ($case_name): $*"
  failures=$((failures + 1))
}

# The package names of the lists given, as install-deps.sh reads them.
names_of() {
  grep -hv '^[[:space:]]*\(#\|$\)' "$@"
}

# A folder of links to every program on PATH except dpkg's and apt's.
bare=$work/bare
mkdir -p "$bare"
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  for program in "$dir"/*; do
    name=${program##*/}
    [[ -x $program && ! -d $program ]] || continue
    [[ $name == dpkg* || $name == apt* ]] && continue
    [[ -e $bare/$name ]] || ln -s "$program" "$bare/$name"
  done
done

# A dpkg-query that knows no package and an id that says "not root".
fake=$work/fake
mkdir -p "$fake"
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$fake/id"
printf '#!/bin/sh\necho "apt-get must not run here" >&2\nexit 3\n' >"$fake/apt-get"
chmod +x "$fake"/*

cmake_min=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[[ -n $cmake_min ]] || { echo "FAIL: no cmake_minimum_required in $src/CMakeLists.txt"; exit 1; }

# name | PATH | lists given to the script | expected exit status | texts the
# output must hold besides every package name (";"-separated)
cases=(
  "no dpkg, default list|$bare||0|CMake $cmake_min or newer;C++20;Ninja"
  "no dpkg, with the bench list|$bare|$src/scripts/packages.txt $src/scripts/bench-packages.txt|0|CMake $cmake_min or newer"
  "not root, nothing installed|$fake:$bare||1|sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y"
)

# Each package must stand as a word of its own (so "make" is not found in "cmake").
named() {
  local escaped
  escaped=$(printf '%s' "$1" | sed 's/[][\\.*^$+?(){}|/]/\\&/g')
  grep -qE -- "(^|[[:space:]])$escaped([[:space:]]|\$)" "$work/out"
}

for entry in "${cases[@]}"; do
  IFS='|' read -r case_name path lists want texts <<<"$entry"
  read -ra list_args <<<"$lists"
  before=$failures
  PATH=$path bash "$script" ${list_args[@]+"${list_args[@]}"} >"$work/out" 2>&1
  rc=$?
  [[ $rc == "$want" ]] || fail "exit status $rc, wanted $want"
  grep -q "command not found\|No such file" "$work/out" && fail "the script itself failed"
  ((${#list_args[@]})) || list_args=("$src/scripts/packages.txt")
  while read -r pkg; do
    named "$pkg" || fail "package $pkg not named"
  done < <(names_of "${list_args[@]}")
  IFS=';' read -ra expected <<<"$texts"
  for text in "${expected[@]}"; do
    grep -qF -- "$text" "$work/out" || fail "no \"$text\" in its output"
  done
  if ((failures > before)); then
    echo "--- its output:"
    cat "$work/out"
  fi
done

((failures == 0)) && echo "all ${#cases[@]} cases passed"
exit $((failures > 0))
