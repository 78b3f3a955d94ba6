#!/usr/bin/env bash
# vyo publish across a veth pair between two network namespaces: 640 x 480
# frames (depth, amplitude, points) offered at FPS, to a reliable subscriber
# in the other namespace that takes and counts every sample as ddsperf's
# does (the test subscriber's "count"); frames/s and CPU per frame of the
# publisher, next to ddsperf moving samples of one frame's payload over the
# same link (the floor). Needs root; says so and stops otherwise.
# The link has an MTU of 65000 and every DDS program here, ddsperf too, runs
# with CONFIG in CYCLONEDDS_URI (default dds/cyclonedds-fast-link.xml: 62 kB
# fragments, large socket buffers, 32 MB writer watermarks); give "default"
# for Cyclone's own defaults and a 1500-byte MTU.
#
# FPS (default 60) is the rate the recording is offered at; 1000 offers more
# than the publisher takes, to measure what it manages.
#
#   publish_bench.sh BUILD_DIR [SECONDS, 10] [CONFIG] [FPS, 60] [ROUNDS, 3]
set -uo pipefail
build=$1
seconds=${2:-10}
config=${3:-$(dirname "$0")/../../dds/cyclonedds-fast-link.xml}
fps=${4:-60}
rounds=${5:-3}
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 BUILD_DIR [SECONDS] [CONFIG] [FPS] [ROUNDS, at least 1]" >&2
  exit 2
fi
mtu=65000
if [[ $config == default ]]; then
  mtu=1500
  unset CYCLONEDDS_URI
else
  config=$(realpath "$config") || exit 1
  export CYCLONEDDS_URI=file://$config
fi
echo "dds publish: link MTU $mtu, DDS configuration: ${CYCLONEDDS_URI:-the defaults}"
vyo=$build/tools/vyo
subscriber=$build/tests/dds/vyo_dds_test_subscriber
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null || ! command -v ddsperf >/dev/null; then
  echo "dds publish: skipped (needs root, ip and ddsperf)"
  exit 0
fi
id=$$
pub=vyo-dbp-$id sub=vyo-dbs-$id
work=$(mktemp -d "$build/dds-bench.XXXXXX")
cleanup() {
  ip netns del "$pub" 2>/dev/null
  ip netns del "$sub" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$pub" && ip netns add "$sub" &&
  ip -n "$pub" link add "vbp$id" type veth peer name "vbs$id" netns "$sub" &&
  ip -n "$pub" link set "vbp$id" mtu "$mtu" && ip -n "$sub" link set "vbs$id" mtu "$mtu" &&
  ip -n "$pub" addr add 10.214.2.1/24 dev "vbp$id" && ip -n "$sub" addr add 10.214.2.2/24 dev "vbs$id" &&
  ip -n "$pub" link set lo up && ip -n "$sub" link set lo up &&
  ip -n "$pub" link set "vbp$id" up && ip -n "$sub" link set "vbs$id" up &&
  ip -n "$pub" route add 224.0.0.0/4 dev "vbp$id" && ip -n "$sub" route add 224.0.0.0/4 dev "vbs$id" ||
  { echo "dds publish: cannot make the namespaces"; exit 1; }

# A second of the simulated camera at 640 x 480 (X/Y/Z and amplitudes), on
# the publisher's loopback.
ip netns exec "$pub" "$vyo" sim net --size 640x480 --mode 3 --tcp-port 50210 --data 127.0.0.1:50211 >/dev/null 2>&1 &
camera=$!
sleep 1
ip netns exec "$pub" "$vyo" --tcp 127.0.0.1:50210 --data 127.0.0.1:50211 record "$work/vga.vyo" --seconds 1 \
  >/dev/null 2>"$work/record.err" || { echo "dds publish: cannot record: $(cat "$work/record.err")"; exit 1; }
kill -INT "$camera"
wait "$camera" 2>/dev/null

# The publishing side and the subscribing side each on CPUs of their own, as
# on two hosts: the first and the second half of the CPUs this script may
# use, or PUB_CPUS and SUB_CPUS (lists as taskset takes them). Sharing them,
# the subscriber's receive thread lost the CPU to the publisher's converter
# and its socket overflowed (ddsperf's publisher converts nothing).
expandCpus() {
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
allowed=($(expandCpus "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"))
half=$((${#allowed[@]} / 2))
pubCpus=${PUB_CPUS:-$(IFS=,; echo "${allowed[*]:0:half}")}
subCpus=${SUB_CPUS:-$(IFS=,; echo "${allowed[*]:half}")}
pubPin=() subPin=()
if [[ -n $pubCpus && -n $subCpus ]]; then
  pubPin=(taskset -c "$pubCpus") subPin=(taskset -c "$subCpus")
  echo "dds publish: the publishing side on CPUs $pubCpus, the subscribing side on CPUs $subCpus"
fi

hz=$(getconf CLK_TCK)
rcvbufErrors() { ip netns exec "$sub" nstat -az UdpRcvbufErrors 2>/dev/null | awk '/UdpRcvbufErrors/ { print $2 + 0 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) + 0 }'; }

# Ours and the floor take turns, ROUNDS times each (both swing by a third
# from run to run on a shared machine, the floor as much as ours): every run
# is printed with the receive-buffer drops at the subscriber
# (UdpRcvbufErrors in its namespace, the cause of the slow runs), then the
# medians and their ratio.
ours=() floors=()
for round in $(seq "$rounds"); do
  # Ours: the recording offered at FPS; the publisher drops what it cannot
  # take, so its published count is what it manages (up to FPS).
  before=$(rcvbufErrors)
  ip netns exec "$sub" "${subPin[@]}" "$subscriber" vyo 1000000 "$seconds" reliable count >"$work/sub.out" 2>&1 &
  reader=$!
  ip netns exec "$pub" "${pubPin[@]}" "$vyo" publish --play "$work/vga.vyo" --fps "$fps" --reliable --topics depth,amplitude,points \
    >"$work/pub.out" 2>&1 &
  writer=$!
  sleep "$seconds"
  ticks=$(awk '{print $14 + $15}' "/proc/$writer/stat")
  kill -INT "$writer"
  wait "$writer"
  wait "$reader"
  published=$(sed -n 's/.*published \([0-9]*\) of.*/\1/p' "$work/pub.out" | tail -1)
  dropped=$(sed -n 's/.*(\([0-9]*\) dropped.*/\1/p' "$work/pub.out" | tail -1)
  refused=$(sed -n 's/.*, \([0-9]*\) refused.*/\1/p' "$work/pub.out" | tail -1)
  received=$(sed -n 's/.* points \([0-9]*\) .*/\1/p' "$work/sub.out" | tail -1)
  drops=$(($(rcvbufErrors) - before))
  awk -v round="$round" -v fps="$fps" -v p="${published:-0}" -v d="${dropped:-0}" -v r="${received:-0}" -v s="$seconds" \
    -v t="$ticks" -v hz="$hz" -v drops="$drops" -v refused="${refused:-0}" 'BEGIN {
    printf "dds publish 640x480 (depth, amplitude, points), round %d, %d frames/s offered: published %.1f frames/s (%d dropped, %d refused by a full writer), received %.1f frames/s, publisher CPU %.1f ms a frame; %d receive-buffer drops at the subscriber\n",
      round, fps, p / s, d, refused, r / s, (p > 0 ? 1000 * t / hz / p : 0), drops }'
  ours+=("$(awk -v r="${received:-0}" -v s="$seconds" 'BEGIN { print r / s }')")

  # The floor: ddsperf, reliable, one sample of a frame's payload (depth 1228800
  # + amplitude 614400 + points 4915200 bytes) as fast as it goes.
  before=$(rcvbufErrors)
  ip netns exec "$sub" "${subPin[@]}" ddsperf -D "$seconds" sub >"$work/ddsperf-sub.out" 2>&1 &
  reader=$!
  ip netns exec "$pub" "${pubPin[@]}" ddsperf -D "$seconds" pub size 6758400 >/dev/null 2>&1
  wait "$reader"
  floor=$(awk '/ size 6758400 total/ { for (i = 1; i <= NF; ++i) if ($i == "total") n = $(i + 1) } END { print n + 0 }' \
    "$work/ddsperf-sub.out")
  drops=$(($(rcvbufErrors) - before))
  awk -v round="$round" -v f="$floor" -v s="$seconds" -v drops="$drops" 'BEGIN {
    printf "ddsperf, the same payload a sample, round %d: %.1f samples/s; %d receive-buffer drops at the subscriber\n", round, f / s, drops }'
  floors+=("$(awk -v f="$floor" -v s="$seconds" 'BEGIN { print f / s }')")
done
mo=$(printf '%s\n' "${ours[@]}" | median)
mf=$(printf '%s\n' "${floors[@]}" | median)
awk -v o="$mo" -v f="$mf" -v n="$rounds" -v lo="$(printf '%s\n' "${ours[@]}" | sort -g | head -1)" \
  -v hi="$(printf '%s\n' "${ours[@]}" | sort -g | tail -1)" -v flo="$(printf '%s\n' "${floors[@]}" | sort -g | head -1)" \
  -v fhi="$(printf '%s\n' "${floors[@]}" | sort -g | tail -1)" 'BEGIN {
  printf "dds publish 640x480, medians of %d rounds: received %.1f frames/s (%.1f to %.1f), ddsperf %.1f samples/s (%.1f to %.1f)   ours/floor %.2f\n",
    n, o, lo, hi, f, flo, fhi, (f > 0 ? o / f : 0) }'

# 16 cameras of 320 x 240 at 30 frames/s from one process, reliable, to one
# subscriber in the other namespace: every frame must arrive.
cams=$(seq -s, 0 15 | sed 's/\([0-9]\+\)/cam\1/g')
ip netns exec "$sub" "${subPin[@]}" "$subscriber" "$cams" 1000000 "$((seconds + 8))" reliable count "period=33333333" \
  >"$work/cams-sub.out" 2>&1 &
reader=$!
ip netns exec "$pub" "${pubPin[@]}" "$build/bench/dds/dds_cameras_bench" 16 320x240 30 "$seconds"
wait "$reader"
awk '/^subscriber: cam/ { for (i = 1; i <= NF; ++i) { if ($i == "points") p += $(i + 1); if ($i == "lost") l += $(i + 1) } }
  END { printf "subscriber: %d frames received of the 16 cameras, %d lost\n", p, l }' "$work/cams-sub.out"
