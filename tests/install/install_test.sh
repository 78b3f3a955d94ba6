#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the examples
# against it twice: with find_package(Vyo) and with pkg-config.
set -euo pipefail
build=$1
source=$2
# Under the build tree rather than /tmp, which may be small or mounted noexec.
prefix=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
# A failing step shows the end of the log its tools wrote (each is removed
# once its step has passed), then names itself on the last line.
trap 'rc=$? cmd=$BASH_COMMAND line=$LINENO
      log=$(ls -t "$prefix"/*.log 2>/dev/null | head -n 1 || true)
      [[ -n "$log" ]] && { echo "--- ${log##*/}" >&2; tail -n 20 "$log" >&2; }
      echo "install test failed (exit $rc) at line $line: $cmd" >&2' ERR
# Output is taken whole (out=$(cmd), so a failing cmd stops the test) before
# it is searched: "cmd | grep -q" fails under pipefail when grep stops
# reading before cmd has written everything.
has() { grep -q -- "$1" <<< "$2" || { printf 'expected "%s" in:\n%s\n' "$1" "$2" >&2; return 1; }; }

cmake --install "$build" --prefix "$prefix/usr" > "$prefix/install.log"
rm "$prefix/install.log"
libdir=$(cd "$prefix/usr" && ls -d lib*/libVyoNet.so.1 | xargs dirname)

# What an application needs is in place, with its SONAMEs.
for f in include/vyo/vyo.h bin/vyo bin/vyo-netcam-sim "$libdir/vyo/libusb-0.1.so.4" \
         "$libdir/cmake/Vyo/VyoConfig.cmake" "$libdir/pkgconfig/vyonet.pc" "$libdir/pkgconfig/vyousb.pc"; do
  [[ -e "$prefix/usr/$f" ]] || { echo "missing after install: $f"; exit 1; }
done
for lib in VyoNet:1 VyoUsb:1; do
  name=${lib%:*}
  soname=$(readelf -d "$prefix/usr/$libdir/lib$name.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ "$soname" == "lib$name.so.${lib#*:}" ]] || { echo "lib$name.so has SONAME '$soname'"; exit 1; }
done
out=$(readelf -d "$prefix/usr/bin/vyo")
has 'R.*PATH.*\$ORIGIN/\.\./' "$out" || { echo "bin/vyo does not find its libraries"; exit 1; }
# The installed tool loads the installed libraries and simulator.
"$prefix/usr/bin/vyo" --net-library "$prefix/usr/$libdir/libVyoNet.so.1" info > /dev/null
out=$("$prefix/usr/bin/vyo" --sim usb info 2>&1)
has "libVyoUsb.so.1 1.3.0" "$out"

# The installed Python package finds the installed libraries and simulator.
PYTHONPATH="$prefix/usr/$libdir/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import vyo
from vyo.simulators import UsbSimulator
sim = UsbSimulator(cameras=2)
assert vyo.Library("net").version()[0] == (1, 4, 2)
assert [d.serial_number for d in vyo.Library("usb").discover()] == [4100, 4101]
'
# ... and the installed tool for the simulated Ethernet camera, with nothing on PATH.
env -u VYO_TOOL PATH=/usr/bin:/bin PYTHONPATH="$prefix/usr/$libdir/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 "$prefix/usr/share/vyo/examples/grab_depth.py" "$prefix/depth.png" > "$prefix/grab_depth.log" 2>&1
has "saved" "$(cat "$prefix/grab_depth.log")"
rm "$prefix/grab_depth.log"

# find_package(Vyo)
cmake -S "$source/tests/install/consumer" -B "$prefix/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix/usr" -DEXAMPLES="$source/examples" > "$prefix/consumer.log"
cmake --build "$prefix/consumer" >> "$prefix/consumer.log"
rm "$prefix/consumer.log"
out=$(readelf -d "$prefix/consumer/net_queue")
has 'NEEDED.*libVyoNet.so.1' "$out"
out=$(readelf -d "$prefix/consumer/usb_capture")
has 'NEEDED.*libVyoUsb.so.1' "$out"

# pkg-config
export PKG_CONFIG_PATH="$prefix/usr/$libdir/pkgconfig"
[[ "$(pkg-config --modversion vyonet)" == "1.4.2" && "$(pkg-config --modversion vyousb)" == "1.3.0" ]]
cc -Wall -Werror -o "$prefix/pc_net_queue" "$source/examples/net_queue.c" $(pkg-config --cflags --libs vyonet)
cc -Wall -Werror -o "$prefix/pc_usb_capture" "$source/examples/usb_capture.c" $(pkg-config --cflags --libs vyousb)
# It runs on the installed library (and says how to call it).
out=$(LD_LIBRARY_PATH="$prefix/usr/$libdir" "$prefix/pc_net_queue" 2>&1 || true)
has usage "$out"
out=$(LD_LIBRARY_PATH="$prefix/usr/$libdir" ldd "$prefix/pc_net_queue")
has "$prefix/usr/$libdir/libVyoNet.so.1" "$out"
# As the README builds it: with an rpath it runs without LD_LIBRARY_PATH.
cc -Wall -Werror -o "$prefix/pc_rpath" "$source/examples/net_queue.c" $(pkg-config --cflags --libs vyonet) \
  -Wl,-rpath,"$prefix/usr/$libdir"
out=$("$prefix/pc_rpath" 2>&1 || true)
has usage "$out"
echo "install test passed"
