#!/usr/bin/env bash
# The main job on the built-in cameras, with the vyo tool:
#  1. the simulated Ethernet camera on loopback, through libVyoNet;
#  2. the simulated Q410 USB camera (frame mode 6, distance filter on),
#     through libVyoUsb.
# Each streams a few seconds with a live status line, then writes a
# colour-mapped depth picture, a grey amplitude picture and a point cloud.
set -euo pipefail
build=${1:-build/default}
vyo="$build/tools/vyo"
out=demo-out
seconds=${VYO_DEMO_SECONDS:-3}

rm -rf "$out"
mkdir -p "$out/usb"

echo "== The simulated Ethernet camera through libVyoNet"
"$vyo" info
"$vyo" --frame-mode 3 stream --seconds "$seconds" --png --ply --out "$out"

echo
echo "== The simulated Q410 USB camera through libVyoUsb (frame mode 6, distance filter on)"
"$vyo" --sim usb info
"$vyo" --sim usb --frame-mode 6 --filter stream --seconds "$seconds" --png --ply --out "$out/usb"

echo
echo "Pictures and point clouds:"
for f in "$out"/*.* "$out"/usb/*; do
  echo "  $(cd "$(dirname "$f")" && pwd)/$(basename "$f")"
done
echo "Open the .png files in any image viewer and the .ply files in a point-cloud viewer."
echo
echo "Now see a camera live: run"
echo "  $vyo view                                  # the simulated Ethernet camera"
echo "  $vyo --sim usb --frame-mode 6 view         # the simulated USB camera, with a point cloud"
echo "and open the URL it prints in a web browser (Ctrl-C stops it)."
