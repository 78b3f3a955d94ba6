// Many cameras published from one process: each a thread making frames of
// a sloping wall (X/Y/Z in metres and amplitudes) at a fixed rate, converted
// and written as vyo publish does, reliable. Stamps are exact multiples of
// the frame period, so a subscriber counts every frame it did not get.
//
//   dds_cameras_bench CAMERAS WIDTHxHEIGHT FPS SECONDS
//
// Prints the frames published, the frames a full reliable writer refused
// (on any topic), the frames written late (a frame period or more behind
// its time) and the CPU the process used per frame.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "dds/frame_messages.h"
#include "dds/publisher.h"

namespace dds = vyo::dds;

namespace {

struct Scene {
    std::vector<float> x, y, z, amplitude;
    Scene(uint16_t w, uint16_t h) {
        for (int v = 0; v < h; ++v) {
            for (int u = 0; u < w; ++u) {
                const float depth = 3.0f + 0.002f * v;
                x.push_back((u - w / 2.0f) * depth / w);
                y.push_back((v - h / 2.0f) * depth / w);
                z.push_back(depth);
                amplitude.push_back(800.0f + u);
            }
        }
    }
};

double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    unsigned w = 0, h = 0;
    if (argc != 5 || std::sscanf(argv[2], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 65535 || h > 65535) {
        std::fprintf(stderr, "usage: %s CAMERAS WIDTHxHEIGHT FPS SECONDS\n", argv[0]);
        return 2;
    }
    const int cameras = std::atoi(argv[1]);
    const double fps = std::atof(argv[3]), seconds = std::atof(argv[4]);
    const Scene scene(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    dds::FrameChannels ch;
    const auto view = [&](const std::vector<float>& v, VYO_Unit unit) {
        return vyo::ChannelView{v.data(), VYO_DataFormatFloat32, unit, static_cast<uint16_t>(w),
                                static_cast<uint16_t>(h)};
    };
    ch.x = view(scene.x, VYO_UnitMeter);
    ch.y = view(scene.y, VYO_UnitMeter);
    ch.z = view(scene.z, VYO_UnitMeter);
    ch.amplitude = view(scene.amplitude, VYO_UnitUnitless);

    dds::Domain domain(0);
    dds::TopicSet topics{};
    for (dds::Topic t : {dds::Topic::depth, dds::Topic::amplitude, dds::Topic::points, dds::Topic::cameraInfo}) {
        topics[static_cast<std::size_t>(t)] = true;
    }
    const dds::Outputs wanted = dds::outputsFor(topics);
    std::vector<std::unique_ptr<dds::CameraPublisher>> publishers;
    for (int i = 0; i < cameras; ++i) {
        publishers.push_back(
            std::make_unique<dds::CameraPublisher>(domain, "cam" + std::to_string(i), topics, dds::Qos{true}, "cam"));
    }
    // Time for the subscriber to match every writer before the first frame.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / fps));
    const int64_t base =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const auto frames = static_cast<int64_t>(seconds * fps);
    std::atomic<int64_t> published{0}, refused{0}, late{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < cameras; ++i) {
        threads.emplace_back([&, i] {
            for (int64_t n = 0; n < frames; ++n) {
                const auto due = start + n * period;
                std::this_thread::sleep_until(due);
                if (std::chrono::steady_clock::now() - due >= period) late.fetch_add(1);
                const int64_t ns = n * period.count();
                const dds::Stamp stamp{static_cast<int32_t>(base + ns / 1000000000),
                                       static_cast<uint32_t>(ns % 1000000000)};
                const dds::Published r =
                    publishers[static_cast<std::size_t>(i)]->publish(dds::frameMessages(ch, stamp, wanted));
                (r.refused > 0 ? refused : published).fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "publisher: %d cameras x %ux%u x %g fps for %g s: published %lld of %lld frames (%lld refused by a full "
        "writer), %lld late; %.0f %% of a core, %.2f ms CPU a frame\n",
        cameras, w, h, fps, seconds, static_cast<long long>(published.load()), static_cast<long long>(frames * cameras),
        static_cast<long long>(refused.load()), static_cast<long long>(late.load()), 100 * cpu / wall,
        published.load() > 0 ? 1000 * cpu / static_cast<double>(published.load()) : 0.0);
    // Time for the last repairs before the writers go.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
}
