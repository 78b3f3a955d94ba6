#!/usr/bin/env bash
# make bench: every benchmark in a fixed order, each figure printed next to its
# floor or peer with the ratio, and the machine's conditions (cores, load
# average, the largest receive buffer a socket may ask for) before each one,
# so that every figure carries them. A summary of the figures ends the run.
#
#   scripts/bench.sh [build dir, build/default] [seconds of each multi-camera run, 60]
set -uo pipefail
build=${1:-build/default}
seconds=${2:-60}
b=$build/bench
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

conditions() {
  echo "conditions: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load average $(cut -d' ' -f1-3 /proc/loadavg), net.core.rmem_max $(sysctl -n net.core.rmem_max 2>/dev/null || echo '?')"
}

# Runs a benchmark under a heading, keeping its output for the summary.
section() {
  local name=$1
  shift
  echo
  echo "=== $name"
  conditions | tee -a "$log/conditions"
  "$@" 2>&1 | tee "$log/$name"
}

# The multi-camera runs count the kernel's receive-buffer drops; in a network
# namespace of their own (where that is allowed) only this run's count.
isolated() {
  if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
    echo "(in a network namespace of its own: the drops are this run's alone)"
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    echo "(drops count every socket of the host)"
    "$@"
  fi
}

# "what: ours X, floor Y, ours/floor R" from the medians of two benchmarks.
pair() {
  local what=$1 ours=$2 floor=$3 file=$4
  awk -v what="$what" -v ours="${ours}_median" -v floor="${floor}_median" '
    function ns(t, u) { return u == "us" ? t * 1e3 : u == "ms" ? t * 1e6 : u == "s" ? t * 1e9 : t }
    $1 == ours { o = ns($2, $3) } $1 == floor { f = ns($2, $3) }
    END { if (o > 0 && f > 0) printf "%-34s ours %10.0f ns   floor %10.0f ns   ours/floor %5.2f\n", what, o, f, o / f }' "$file"
}

repetitions=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_color=false)

section usbframes "$b/usbframes/usbframes_bench" "${repetitions[@]}"
section usb_exchange "$b/usb/usb_exchange_bench" "${repetitions[@]}"
section net_control "$b/net_control/net_control_bench" --benchmark_color=false
section net_data_core "$b/net_data/net_data_core_bench" "${repetitions[@]}"
section net_data_ingest "$b/net_data/net_data_ingest_bench" 100000 3
section stream_memory_640 "$b/net_data/net_data_stream_bench" --memory 640x480
section stream_memory_320 "$b/net_data/net_data_stream_bench" --memory 320x240
section cameras_32_vga isolated "$b/net_data/net_data_stream_bench" --cameras 32 --size 640x480 --fps 30 --seconds "$seconds"
section cameras_64_qvga isolated "$b/net_data/net_data_stream_bench" --cameras 64 --size 320x240 --fps 30 --seconds "$seconds"
# Linux builds with DDS: vyo publish over a veth pair, next to ddsperf.
if [[ -x $build/tests/dds/vyo_dds_test_subscriber ]]; then
  section dds_publish bash "$(dirname "$0")/../bench/dds/publish_bench.sh" "$build" 10
fi

# The Windows receive path under wine: the handle against a plain recvfrom
# loop, taking turns on one stream of 160x120 frames (105 datagrams each) at
# 1000 frames/s from the native camera simulator on CPU 1, the wine process
# on CPU 0. The offer is above what either takes under wine, so the figure
# is each one's ceiling.
wine_receive() {
  local exe=$1 port=$((20000 + RANDOM % 20000)) sender
  taskset -c 1 "$build/sim/netcam/vyo-netcam-sim" --data "127.0.0.1:$port" --fps 1000 --size 160x120 >/dev/null &
  sender=$!
  (cd "$(dirname "$exe")/.." && WINEPREFIX=$PWD/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
     taskset -c 0 wine "bin/$(basename "$exe")" "$port" 5 3 0)
  kill "$sender"
  wait "$sender" 2>/dev/null
}
wine_exe=$build/../windows-x64/bin/net_data_wine_receive_bench.exe
if [ -x "$build/sim/netcam/vyo-netcam-sim" ] && [ -f "$wine_exe" ] && command -v wine >/dev/null; then
  section wine_receive wine_receive "$wine_exe"
else
  echo
  echo "=== wine_receive left out (needs wine and the windows-x64 build's net_data_wine_receive_bench)"
  : > "$log/wine_receive"
fi

echo
echo "=== summary (ours, floor or peer, ratio)"
sed -n '1p;$p' "$log/conditions"
grep -h -E '^(frame vs|same, Z|mode-6|filter vs)' "$log/usbframes" | grep -E '/0 |filter vs|Z factors'
pair "USB register read" registerReadLibrary registerReadFloor "$log/usb_exchange"
pair "USB three-block frame fetch" frameFetchLibrary frameFetchFloor "$log/usb_exchange"
grep -h -E 'register reads' "$log/net_control"
pair "reassembly, 640x480 frame" BM_Reassemble BM_ReassembleFloor "$log/net_data_core"
pair "decode, image mode 0" BM_Decode/0 BM_DecodeFloor "$log/net_data_core"
grep -h -E '^at [0-9]+ datagrams|floor \(|floor pausing|VyoNet data thread|ratio (pausing )?floor|CPU [0-9]+ busy|highest paced' "$log/net_data_ingest"
grep -h -E 'peak RSS' "$log/stream_memory_640" "$log/stream_memory_320"
grep -h -E 'cameras x|one camera at' "$log/cameras_32_vga" "$log/cameras_64_qvga"
grep -h -E '^wine receive' "$log/wine_receive"
if [[ -f $log/dds_publish ]]; then grep -h -E '^(dds publish|ddsperf)' "$log/dds_publish"; fi
