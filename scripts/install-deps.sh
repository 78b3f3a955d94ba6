#!/usr/bin/env bash
# Installs the Debian packages of the lists named (default: scripts/packages.txt)
# that are missing. As root it runs apt-get; otherwise it prints the command.
# Without dpkg and apt-get (a system that is not Debian's kind) it can neither
# check nor install: it says what the build needs and leaves the build to go
# on with what the machine has, so CMake names whatever is still missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
[[ ${#lists[@]} -eq 0 ]] && lists=("$here/packages.txt")
packages=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  packages+=("$pkg")
done < <(cat "${lists[@]}")

# The words given, wrapped to the terminal's usual width, indented.
wrapped() {
  local line="" word
  for word in "$@"; do
    if [[ -n $line ]] && (( ${#line} + ${#word} > 75 )); then
      echo "  $line"
      line=""
    fi
    line+="${line:+ }$word"
  done
  [[ -n $line ]] && echo "  $line"
  return 0
}

needs() {
  local cmake_min
  cmake_min=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
  cat <<EOF
The build needs CMake ${cmake_min:-(see CMakeLists.txt)} or newer, Ninja (the presets' generator),
g++ with C++20 (g++ 12 builds it), pkg-config, and the libraries and tools
these Debian packages hold (install your system's equivalents):
EOF
  wrapped "${packages[@]}"
}

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  {
    echo "No dpkg-query or apt-get on this machine: the packages cannot be checked or installed here."
    needs
    echo "Going on with what is installed; CMake names anything still missing."
  } >&2
  exit 0
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# Packages of another architecture (wine32:i386) need it known to dpkg.
architectures=()
for pkg in "${missing[@]}"; do
  [[ $pkg == *:* ]] && architectures+=("${pkg#*:}")
done

if [[ $(id -u) -ne 0 ]]; then
  command=""
  for arch in "${architectures[@]}"; do
    command+="sudo dpkg --add-architecture $arch && "
  done
  echo "Missing packages. Run:" >&2
  echo "  ${command}sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for arch in "${architectures[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
done
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
