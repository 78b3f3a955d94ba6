// Per-frame conversion cost of the USB frame modes, and the distance filter
// alone, each printed next to its floor (a memcpy of the raw transfer) or its
// peers (the literal reference, OpenCV's bilateral filter) with the ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "usbframes/acquire.h"
#include "usbframes/bilateral_filter.h"
#include "usbframes/default_directions.h"
#include "testkit/images.h"
#include "testkit/raw_transfer_builder.h"
#include "testkit/reference.h"

#ifdef VYO_BENCH_SIM
#include "usb/command_protocol.h"
#include "usb/usb_instance.h"
#include "sim/usbcam/usbcam_sim.h"
#endif

#ifdef VYO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

// Counts the heap allocations made while counting is on, to show that the
// assembly allocates nothing in steady state beyond the frame it hands out.
// glibc lets a program replace these four; each forwards to glibc's own.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);
namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<long> allocationCount{0};
void noteAllocation() {
    if (countingAllocations.load(std::memory_order_relaxed)) allocationCount.fetch_add(1, std::memory_order_relaxed);
}
} // namespace
extern "C" void* malloc(std::size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    noteAllocation();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

using namespace vyo;
using namespace vyo::test;

#ifdef VYO_BENCH_SIM
uint16_t sceneOf(void* codes, int content, uint32_t, int r, int c) {
    const uint16_t code = static_cast<const std::vector<uint16_t>*>(codes)->at(std::size_t(r) * columns + c);
    return content == 1 ? code : static_cast<uint16_t>(code / content);
}

// One transfer as the simulated camera sends it (distances, amplitudes and
// flags of a room scene), fetched once through the library's transport.
std::vector<uint8_t> fetchFromSimulator() {
    static const std::vector<uint16_t> codes = sceneCodes(1);
    usbcam_sim_reset();
    const int camera = usbcam_sim_attach(1);
    usbcam_sim_set_scene(camera, sceneOf, const_cast<std::vector<uint16_t>*>(&codes));
    VYO_Config config{};
    VYOinitConfig(&config);
    config.frameMode = 1;
    VYO_Handle handle = nullptr;
    std::vector<uint8_t> raw;
    if (VYOopen(&config, &handle) != VYO_StatusOk) return raw;
    {
        usb::InstanceLease lease = usb::enterInstance(handle);
        usb::readFrameTransfer(lease->slotIndex, raw, 1 << 20);
    }
    VYOclose(&handle);
    usbcam_sim_reset();
    return raw;
}
#endif

// A 3-block transfer (distances, amplitudes, flags) of a room scene: from the
// simulated camera when it is built, else from the test-side builder.
const std::vector<uint8_t>& rawTransfer() {
    static const std::vector<uint8_t> bytes = [] {
#ifdef VYO_BENCH_SIM
        std::vector<uint8_t> fetched = fetchFromSimulator();
        if (fetched.size() == 3 * blockBytes) return fetched;
        std::fprintf(stderr, "simulated camera gave no transfer; using the test builder\n");
#endif
        RawTransfer t;
        const std::vector<uint16_t> codes = sceneCodes(1);
        for (uint32_t code : {1u, 2u, 4u}) {
            const std::size_t b = t.addBlock(code);
            t.fill(b, [&](int r, int c) { return static_cast<uint16_t>(codes[std::size_t(r) * columns + c] / (b + 1)); });
        }
        return t.bytes();
    }();
    return bytes;
}

const std::vector<float>& ones() {
    static const std::vector<float> v(pixels, 1.0f);
    return v;
}

void memcpyFloor(benchmark::State& state) {
    const std::vector<uint8_t>& raw = rawTransfer();
    std::vector<uint8_t> copy(raw.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), raw.data(), raw.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(memcpyFloor);

// The same for a four-block transfer (155 648 bytes), the largest the camera
// sends; the conversions read three of its blocks.
void memcpyFourBlocks(benchmark::State& state) {
    const std::vector<uint8_t> raw(4 * blockBytes, 0x5A);
    std::vector<uint8_t> copy(raw.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), raw.data(), raw.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(memcpyFourBlocks);

// What allocating and releasing a mode-6 frame alone costs (five 76800-byte
// channels). Released back to back, the allocator hands the memory back to
// the system at each release and faults it in again for the next frame.
void frameAllocation(benchmark::State& state) {
    for (auto _ : state) {
        FramePtr frame(allocFrame(5));
        for (int i = 0; i < 5; ++i) frame->channels[i] = allocChannel(VYO_ChannelIdX, 160, 120, VYO_DataFormatFloat32, VYO_UnitMeter);
        for (int i = 0; i < 5; ++i) std::memset(frame->channels[i]->data, 0, 76800);
        benchmark::DoNotOptimize(frame.get());
    }
}
BENCHMARK(frameAllocation);

// Z factors other than 1 (with the default factors, all 1, the library
// leaves them out of the pass: x·1 is x).
const std::vector<float>& customFactors() {
    static const std::vector<float> v(pixels, 0.999f);
    return v;
}

// The library: one frame per iteration, released as the capture thread does,
// with the default Z factors.
AcquireSettings settingsFor(int mode, int window, const float* zFactors = nullptr) {
    AcquireSettings s;
    s.frameMode = mode;
    s.filter = {static_cast<uint8_t>(window != 0), static_cast<uint8_t>(window)};
    s.directions = {defaultDirectionX, defaultDirectionY, defaultDirectionZ};
    s.zFactors = zFactors;
    return s;
}

void assembleWith(benchmark::State& state, const AcquireSettings& s) {
    ConversionWorkspace ws;
    const std::vector<uint8_t>& raw = rawTransfer();
    for (auto _ : state) {
        FramePtr frame;
        if (assembleFrame(raw, s, ws, frame) != VYO_StatusOk) state.SkipWithError("assembleFrame failed");
        benchmark::DoNotOptimize(frame.get());
    }
}

void assemble(benchmark::State& state) {
    assembleWith(state, settingsFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}

// Coordinates with Z factors of a calibration file: one more input read.
void assembleZFactors(benchmark::State& state) {
    assembleWith(state, settingsFor(static_cast<int>(state.range(0)), 0, customFactors().data()));
}
BENCHMARK(assembleZFactors)->Args({3, 0})->Args({6, 0});

// The literal reference: fresh buffers, step-by-step arithmetic, the C
// library's cos and sin.
double libCos(double x) { return std::cos(x); }
double libSin(double x) { return std::sin(x); }

struct ReferenceFrame {
    std::vector<std::vector<float>> floats;
    std::vector<uint32_t> flags;
};

std::vector<uint16_t> codesOf(const std::vector<uint8_t>& raw, std::size_t block) {
    std::vector<uint16_t> codes(pixels);
    const uint8_t* image = raw.data() + block * blockBytes + 512;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const uint8_t* p = image + 2 * (r * columns + columns - 1 - c);
            codes[std::size_t(r) * columns + c] = static_cast<uint16_t>(p[0] | (p[1] << 8));
        }
    return codes;
}

ReferenceFrame referenceConvert(const std::vector<uint8_t>& raw, int mode, int window) {
    ReferenceFrame out;
    std::vector<float> d(pixels), a(pixels);
    const float scale = referenceDistanceScale(20000000);
    const std::vector<uint16_t> dc = codesOf(raw, 0), ac = codesOf(raw, 1), fc = codesOf(raw, 2);
    for (std::size_t p = 0; p < pixels; ++p) d[p] = static_cast<float>(dc[p]) * scale;
    if (window != 0) {
        std::vector<float> filtered;
        referenceBilateralFilter(d, filtered, rows, columns, 20.0f, 30.0f, window, 0.01f, libCos, libSin);
        d = filtered;
    }
    for (std::size_t p = 0; p < pixels; ++p) a[p] = static_cast<float>(ac[p]);
    if (mode == 1) {
        out.floats = {d, a};
        return out;
    }
    std::vector<float> x(pixels), y(pixels), z(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        x[p] = d[p] * defaultDirectionX[p];
        y[p] = d[p] * defaultDirectionY[p];
        z[p] = ones()[p] * (d[p] * defaultDirectionZ[p]);
    }
    out.floats = {x, y, z};
    if (mode == 6) {
        out.floats.push_back(a);
        out.flags.assign(fc.begin(), fc.end());
    }
    return out;
}

void reference(benchmark::State& state) {
    const std::vector<uint8_t>& raw = rawTransfer();
    for (auto _ : state) {
        ReferenceFrame f = referenceConvert(raw, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
        benchmark::DoNotOptimize(f.floats.data());
    }
}

void frameArgs(benchmark::internal::Benchmark* b) {
    for (int mode : {1, 3, 6})
        for (int window : {0, 3, 5, 7}) b->Args({mode, window});
}
BENCHMARK(assemble)->Apply(frameArgs);

// The same with the C library's heap trimming off, as an application that
// streams large frames may choose (mallopt): then only the conversion and an
// allocation from the free lists remain.
void assembleNoTrim(benchmark::State& state) {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    assemble(state);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
}
BENCHMARK(assembleNoTrim)->Args({1, 0})->Args({3, 0})->Args({6, 0});
BENCHMARK(reference)->Apply(frameArgs);

// ---- the filter alone on a 160 x 120 distance image ----

const std::vector<float>& distanceImage() {
    static const std::vector<float> d = sceneDistances(2);
    return d;
}

void filterOurs(benchmark::State& state) {
    const std::vector<float>& f = distanceImage();
    std::vector<float> out(pixels);
    BilateralWorkspace ws;
    for (auto _ : state) {
        bilateralFilter(f.data(), out.data(), rows, columns, 20.0f, 30.0f, static_cast<int>(state.range(0)), 0.01f, ws);
        benchmark::DoNotOptimize(out.data());
    }
}

void filterReference(benchmark::State& state) {
    const std::vector<float>& f = distanceImage();
    std::vector<float> out;
    for (auto _ : state) {
        referenceBilateralFilter(f, out, rows, columns, 20.0f, 30.0f, static_cast<int>(state.range(0)), 0.01f, libCos,
                                 libSin);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(filterOurs)->Arg(3)->Arg(5)->Arg(7);
BENCHMARK(filterReference)->Arg(3)->Arg(5)->Arg(7);

#ifdef VYO_BENCH_OPENCV
void filterOpenCV(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::vector<float>& f = distanceImage();
    const cv::Mat src(rows, columns, CV_32F, const_cast<float*>(f.data()));
    cv::Mat dst;
    const int w = static_cast<int>(state.range(0));
    for (auto _ : state) {
        cv::bilateralFilter(src, dst, w, 30.0, 20.0);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(filterOpenCV)->Arg(3)->Arg(5)->Arg(7);
#endif

// Collects the mean real time per run to print the comparisons at the end.
class Collector : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: piped into a log they are noise.
    Collector() : ConsoleReporter(isatty(1) != 0 ? OO_Defaults : OO_None) {}
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the median stands for the run.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const double t = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ns[r.run_name.str()] = t;
            else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) ns[r.benchmark_name()] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Floors: how many times the floor our figure takes. Peers: how many times
// faster than the peer we are.
void compare(const Collector& c, const std::string& ours, const std::string& other, const char* what, bool floor) {
    const auto a = c.ns.find(ours), b = c.ns.find(other);
    if (a == c.ns.end() || b == c.ns.end()) return;
    const double ratio = floor ? a->second / b->second : b->second / a->second;
    std::printf("%-26s %-22s %9.1f us   %-20s %9.1f us   %s %6.2f\n", what, ours.c_str(), a->second / 1e3,
                other.c_str(), b->second / 1e3, floor ? "ours/floor" : "speed-up  ", ratio);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Inputs are made before any timing, so their construction leaves no
    // free blocks that the frames' allocations then straddle.
    rawTransfer();
    ones();
    customFactors();
    distanceImage();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    std::printf("\n");
    for (int mode : {1, 3, 6})
        for (int w : {0, 3, 5, 7}) {
            const std::string args = "/" + std::to_string(mode) + "/" + std::to_string(w);
            compare(collector, "assemble" + args, "memcpyFloor", "frame vs memcpy of raw", true);
            compare(collector, "assembleNoTrim" + args, "memcpyFloor", "same, heap trim off", true);
            compare(collector, "assemble" + args, "reference" + args, "frame vs literal reference", false);
            compare(collector, "assembleZFactors" + args, "memcpyFloor", "same, Z factors not 1", true);
            compare(collector, "assemble" + args, "memcpyFourBlocks", "frame vs memcpy of 4 blocks", true);
        }
    compare(collector, "frameAllocation", "memcpyFloor", "mode-6 frame alloc+free", true);
    for (int w : {3, 5, 7}) {
        const std::string args = "/" + std::to_string(w);
        compare(collector, "filterOurs" + args, "filterReference" + args, "filter vs literal reference", false);
        compare(collector, "filterOurs" + args, "filterOpenCV" + args, "filter vs OpenCV (1 thread)", false);
    }
#ifndef VYO_BENCH_OPENCV
    std::printf("filter vs OpenCV: left out, built without OpenCV (make bench installs it)\n");
#endif
    // Allocations per frame after a warm-up, against the blocks of the frame
    // itself (record, channel array, and a record and a buffer per channel).
    std::printf("\n");
    for (int mode : {1, 3, 6})
        for (int w : {0, 3, 5, 7}) {
            const AcquireSettings s = settingsFor(mode, w);
            ConversionWorkspace ws;
            int channels = 0;
            for (int i = 0; i < 110; ++i) {
                if (i == 10) {
                    allocationCount = 0;
                    countingAllocations = true;
                }
                FramePtr frame;
                assembleFrame(rawTransfer(), s, ws, frame);
                channels = frame ? frame->channelCount : -1;
            }
            countingAllocations = false;
            std::printf("allocations per frame, mode %d filter %d: %5.2f (the frame's own blocks: %d)\n", mode, w,
                        allocationCount.load() / 100.0, 2 + 2 * channels);
        }
    benchmark::Shutdown();
    return 0;
}
