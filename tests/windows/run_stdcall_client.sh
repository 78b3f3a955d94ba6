#!/usr/bin/env bash
# The stdcall client against both simulated cameras: VyoNet.dll over TCP to
# vyo-netcam-sim, VyoUsb.dll over the simulated libusb0.dll.
set -euo pipefail
bin=$1
read -r -a runner <<< "${VYO_RUNNER:-}"
log=$(mktemp)
"${runner[@]}" "$bin/vyo-netcam-sim.exe" --serial 0x00ABCDEF --no-udp > "$log" &
sim=$!
# A Windows program has no SIGTERM to catch: under wine it just ends.
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 1000); do grep -q "TCP control port" "$log" && break; sleep 0.02; done
tcp=$(grep -o 'TCP control port [0-9]*' "$log" | grep -o '[0-9]*$')

out=$("${runner[@]}" "$bin/stdcall_client.exe" net "$tcp" | tr -d '\r')
echo "$out"
grep -qx "registers 0x000C..0x000D: 52719 171 (count 2)" <<< "$out" # 0xCDEF, 0x00AB

out=$(USBCAM_SIM_CAMERAS=1 "${runner[@]}" "$bin/stdcall_client.exe" usb | tr -d '\r')
echo "$out"
grep -q "^register 1: 0x.....001; " <<< "$out"
grep -Eq "; [0-9]+ frames through the callback, 0 without distances$" <<< "$out"
