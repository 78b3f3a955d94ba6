// Cost of vyo view's frame message (every channel copied behind a small
// header) against its floor, one memcpy of the same channel bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tools/vyo/view_frames.h"

namespace {

// Times encodeFrameMessage on a four-channel frame beside copyFloor, which allocates one buffer of
// the same channel bytes and copies the channels into it end to end. Both build their Frame before
// the timed loop, so only the encoding or copying is measured. Frame owns the pixel data and the
// pointer tables that the library's frame structure refers to, so it must outlive each use of that
// structure.
struct Frame {
    Frame(uint16_t w, uint16_t h) : channels(4) {
        const VYO_ChannelId ids[4] = {VYO_ChannelIdX, VYO_ChannelIdY, VYO_ChannelIdZ, VYO_ChannelIdAmplitude};
        for (int i = 0; i < 4; ++i) {
            VYO_Channel& c = channels[i];
            c.id = ids[i];
            c.xRes = w;
            c.yRes = h;
            c.dataFormat = VYO_DataFormatSInt16;
            c.unit = VYO_UnitMillimeter;
            data.emplace_back(std::size_t{w} * h * 2, static_cast<uint8_t>(i));
            // Stays valid as data grows, because moving a vector keeps its heap buffer.
            c.data = data.back().data();
            pointers.push_back(&c);
        }
        // Set after the loop, since pointers may reallocate while it grows.
        frame.channels = pointers.data();
        frame.channelCount = 4;
    }
    std::vector<VYO_Channel> channels;
    std::vector<std::vector<uint8_t>> data;
    std::vector<VYO_Channel*> pointers;
    VYO_Frame frame{};
};

void frameMessage(benchmark::State& state) {
    Frame f(static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(vyo::tool::encodeFrameMessage(f.frame, 1, 1));
    // Four channels of two bytes make 8 bytes per pixel: 153600 per iteration at 160x120.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 8);
}

void copyFloor(benchmark::State& state) {
    Frame f(static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(1)));
    for (auto _ : state) {
        std::vector<uint8_t> out(std::size_t(state.range(0)) * state.range(1) * 8);
        std::size_t at = 0;
        for (const auto& d : f.data) {
            std::memcpy(out.data() + at, d.data(), d.size());
            at += d.size();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 8);
}

} // namespace

BENCHMARK(frameMessage)->Args({160, 120})->Args({640, 480});
BENCHMARK(copyFloor)->Args({160, 120})->Args({640, 480});
BENCHMARK_MAIN();
