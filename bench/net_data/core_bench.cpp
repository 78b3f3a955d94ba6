// The pure cores of the data path, next to their floors: reassembling a
// 640 x 480 frame (1670 datagrams) against the bare CRC-and-copy of its
// payloads, and decoding it against one plain copy of its bytes.
#include <benchmark/benchmark.h>

#include <libdeflate.h>

#include <cstring>

#include "common/frame.h"
#include "net/frame_decoder.h"
#include "sim/netcam/frame_streamer.h"
#include "net/udp_reassembler.h"

namespace {

const vyo::sim::net::SceneGeometry vga{.width = 640, .height = 480, .width4096 = 320, .height4096 = 240};

std::vector<std::vector<uint8_t>> datagramsOf(uint16_t counter, uint16_t imageMode) {
    vyo::sim::net::FrameHeaderValues h;
    h.imageMode = imageMode;
    return vyo::sim::net::splitIntoDatagrams(vyo::sim::net::encodeSceneFrame(vga, h, counter), counter, 1472, true);
}

void BM_Reassemble(benchmark::State& state) {
    // Eight frames in turn: a counter comes back only long after the two
    // partial frames let it go, as on a camera's stream.
    constexpr int count = 8;
    std::vector<std::vector<uint8_t>> frames[count];
    for (int k = 0; k < count; ++k) frames[k] = datagramsOf(static_cast<uint16_t>(k), 0);
    vyo::net::UdpReassembler r;
    // Grow the slots first, as the first frames of a stream do.
    for (int k = 0; k < count; ++k)
        for (const auto& d : frames[k]) r.addDatagram(d);
    uint64_t datagrams = 0, frameCount = 0;
    int next = 0;
    for (auto _ : state) {
        for (const auto& d : frames[next]) {
            if (r.addDatagram(d) == vyo::net::DatagramOutcome::frameComplete) ++frameCount;
        }
        datagrams += frames[next].size();
        next = (next + 1) % count;
    }
    if (frameCount != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a frame did not complete");
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    state.SetBytesProcessed(static_cast<int64_t>(datagrams * 1472));
}
BENCHMARK(BM_Reassemble);

// Floor: CRC-32 over each datagram and one copy of its payload into place.
void BM_ReassembleFloor(benchmark::State& state) {
    const auto a = datagramsOf(0, 0);
    std::vector<uint8_t> frame(a.size() * 1472);
    uint64_t datagrams = 0;
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& d : a) {
            benchmark::DoNotOptimize(libdeflate_crc32(0, d.data(), d.size()));
            std::memcpy(frame.data() + at, d.data() + 32, d.size() - 32);
            at += d.size() - 32;
        }
        benchmark::ClobberMemory();
        datagrams += a.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    state.SetBytesProcessed(static_cast<int64_t>(datagrams * 1472));
}
BENCHMARK(BM_ReassembleFloor);

std::vector<uint8_t> frameBytes(uint16_t imageMode) {
    vyo::sim::net::FrameHeaderValues h;
    h.imageMode = imageMode;
    return vyo::sim::net::encodeSceneFrame(vga, h, 5);
}

// Image mode 0 is four plain copies; mode 3 negates two coordinate images.
void BM_Decode(benchmark::State& state) {
    const auto bytes = frameBytes(static_cast<uint16_t>(state.range(0)));
    for (auto _ : state) {
        VYO_Frame* f = nullptr;
        if (vyo::net::decodeFrame(bytes, &f) != VYO_StatusOk) state.SkipWithError("decode failed");
        vyo::releaseFrame(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(3);

// Floor: the same bytes copied once into freshly allocated channel-sized blocks.
void BM_DecodeFloor(benchmark::State& state) {
    const auto bytes = frameBytes(0);
    const size_t image = size_t{vga.width} * vga.height * 2;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            auto* block = static_cast<uint8_t*>(std::malloc(image));
            std::memcpy(block, bytes.data() + 64 + i * image, image);
            benchmark::DoNotOptimize(block);
            std::free(block);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeFloor);

} // namespace

BENCHMARK_MAIN();
