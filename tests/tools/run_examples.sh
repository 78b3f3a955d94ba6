#!/usr/bin/env bash
# Runs the C examples, unchanged, against the simulated cameras.
set -euo pipefail
vyo=$1 examples=$2 simdir=$3
# VYO_RUNNER runs programs of another platform (wine for the Windows build).
read -r -a runner <<< "${VYO_RUNNER:-}"
exe=""
[[ $vyo == *.exe ]] && exe=.exe
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
"${runner[@]}" "$vyo" sim net --data 127.0.0.1:$port > "$log" &
sim=$!
# A Windows program has no SIGTERM to catch: under wine it just ends (143).
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || [[ $? == 143 && -n $exe ]]; rm -f "$log"' EXIT
for _ in $(seq 1 500); do grep -q "TCP control port" "$log" && break; sleep 0.02; done
tcp=$(grep -o 'TCP control port [0-9]*' "$log" | grep -o '[0-9]*$')

"${runner[@]}" "$examples/example_net_queue$exe" 127.0.0.1 "$tcp" 127.0.0.1 "$port" 5 | tee /dev/stderr | grep -c "^frame" | grep -qx 5
"${runner[@]}" "$examples/example_net_callback$exe" 127.0.0.1 "$tcp" 127.0.0.1 "$port" 5 | grep -q "frames, last counter"

# README's C tour is examples/tour.c, word for word; with each library it
# prints the centre distance in millimetres that the tool's 16-bit picture
# of the same camera holds. The scenes move (the Ethernet box crosses the
# centre, the USB ball comes round every 80 frames), and the tour and the
# tool take frames of their own: the tour's centre must be one that 80 of
# the tool's frames show (a channel read in the wrong format is far off).
here=$(dirname "$0")
diff <(sed -n '/^```c$/,/^```$/p' "$here/../../README.md" | sed -n '2,/^```$/p' | sed '$d') "$here/../../examples/tour.c"
pictures=$(mktemp -d)
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || [[ $? == 143 && -n $exe ]]; rm -f "$log"; rm -rf "$pictures"' EXIT
# (A Windows program ends its lines with CR LF.)
centres_of() { # the camera options of vyo: the centres of 80 frames' distance16 pictures, one a line
  rm -f "$pictures"/distance16-*.png
  "${runner[@]}" "$vyo" "$@" grab -n 80 --png16 --force --out "$pictures" > /dev/null &&
    for f in "$pictures"/distance16-*.png; do /usr/bin/python3 "$here/png16_centre.py" "$f"; done | sort -u
}
tour_shows() { # tour output, the tool's centres: whether the tour printed one of them
  [[ $1 =~ ^centre:\ ([0-9]+)\ mm$ ]] && grep -qx "${BASH_REMATCH[1]}" <<< "$2"
}
tour=$("${runner[@]}" "$examples/example_tour_net$exe" "127.0.0.1:$tcp" "127.0.0.1:$port" | tr -d '\r')
want=$(centres_of --tcp "127.0.0.1:$tcp" --data "127.0.0.1:$port")
tour_shows "$tour" "$want" || { echo "tour over VyoNet: '$tour', the tool's pictures: $(echo $want) mm"; exit 1; }
tour=$(USBCAM_SIM_CAMERAS=4100 LD_LIBRARY_PATH="$simdir" "${runner[@]}" "$examples/example_tour_usb$exe" | tr -d '\r')
want=$(centres_of --sim usb)
tour_shows "$tour" "$want" || { echo "tour over VyoUsb: '$tour', the tool's pictures: $(echo $want) mm"; exit 1; }
echo "tour: $tour over both libraries"
# The USB example sees one simulated camera: the simulated libusb comes
# first on the library path and attaches the camera the environment names.
out=$(USBCAM_SIM_CAMERAS=4100 LD_LIBRARY_PATH="$simdir" "${runner[@]}" "$examples/example_usb_capture$exe" 3 2>&1) || {
  echo "$out"
  exit 1
}
echo "$out"
echo "examples ran"
