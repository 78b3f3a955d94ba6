#!/usr/bin/env bash
# Runs the C examples, unchanged, against the simulated cameras.
set -euo pipefail
vyo=$1 examples=$2 simdir=$3
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
"$vyo" sim net --data 127.0.0.1:$port > "$log" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 1 500); do grep -q "TCP control port" "$log" && break; sleep 0.02; done
tcp=$(grep -o 'TCP control port [0-9]*' "$log" | grep -o '[0-9]*$')

"$examples/example_net_queue" 127.0.0.1 "$tcp" 127.0.0.1 "$port" 5 | tee /dev/stderr | grep -c "^frame" | grep -qx 5
"$examples/example_net_callback" 127.0.0.1 "$tcp" 127.0.0.1 "$port" 5 | grep -q "frames, last counter"
# The USB example sees one simulated camera: the simulated libusb comes
# first on the library path and attaches the camera the environment names.
out=$(USBCAM_SIM_CAMERAS=4100 LD_LIBRARY_PATH="$simdir" "$examples/example_usb_capture" 3 2>&1) || {
  echo "$out"
  exit 1
}
echo "$out"
echo "examples ran"
