#!/usr/bin/env bash
# Fails when a library exports anything but the VYO functions and vyo data.
set -euo pipefail
status=0
for lib in "$@"; do
  extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(VYO|vyo)' || true)
  if [[ -n "$extra" ]]; then
    echo "$lib exports more than the interface:"; echo "$extra"; status=1
  fi
  for data in vyoConfigStructOrg vyoConfigStructOrgLen; do
    nm -D --defined-only "$lib" | awk '{print $3}' | grep -qx "$data" || { echo "$lib lacks $data"; status=1; }
  done
done
exit $status
