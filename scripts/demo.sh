#!/usr/bin/env bash
# Shows what the two libraries report about themselves.
set -euo pipefail
build=${1:-build/default}
exec "$build/tools/vyo-version" "$build/net/libVyoNet.so.1" "$build/usb/libVyoUsb.so.1"
