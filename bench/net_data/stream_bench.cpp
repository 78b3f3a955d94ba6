// Two streaming figures against simulated cameras:
//  - eight cameras at 30 fps of 320 x 240 into eight handles of this process:
//    aggregate frames/s and frames lost (gaps in the frame counters);
//  - peak memory after 1 000 and after 10 000 frames of steady streaming.
//
//   stream_bench [seconds for the multi-camera run] [WxH of the memory run, 160x120]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_streamer.h"
#include "netcam_sim.h"
#include "sim_connect.h"
#include "vyo/vyo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using vyo::sim::freeUdpPort;


// Per handle: frames seen and counter gaps once counting started.
struct Tally {
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> lost{0};
    int64_t last = -1; // data thread only
};
constexpr int maxCameras = 8;
Tally tallies[maxCameras];
std::atomic<VYO_Handle> handles[maxCameras];

void VYO_CALL onFrame(VYO_Handle h, VYO_Frame* f) {
    for (int i = 0; i < maxCameras; ++i) {
        if (handles[i].load() != h) continue;
        Tally& t = tallies[i];
        if (!t.counting.load()) {
            t.last = f->frameCounter;
            return;
        }
        if (t.last >= 0) t.lost += static_cast<uint16_t>(f->frameCounter - t.last - 1);
        t.last = f->frameCounter;
        ++t.frames;
    }
}

struct Camera {
    std::unique_ptr<vyo::sim::NetCamSim> sim;
    std::unique_ptr<vyo::sim::FrameStreamer> streamer;
};

Camera startCamera(uint16_t port, const vyo::sim::StreamOptions& options) {
    Camera c;
    c.sim = std::make_unique<vyo::sim::NetCamSim>();
    c.sim->start();
    c.sim->setDataTarget("127.0.0.1", port);
    c.streamer = std::make_unique<vyo::sim::FrameStreamer>(*c.sim, options);
    return c;
}

VYO_Handle openHandle(const Camera& c, uint16_t port, uint16_t queueLength, VYO_FrameArrivedExCallback callback) {
    VYO_Config config;
    VYOinitConfig(&config);
    vyo::sim::useTcpControl(config, c.sim->tcpControlPort());
    vyo::sim::useDataStream(config, vyo::sim::loopbackAddress, port);
    config.frameQueueLength = queueLength;
    config.frameQueueMode = queueLength != 0 ? VYO_QueueModeReplaceOldest : VYO_QueueModeOff;
    config.frameArrivedEx = callback;
    VYO_Handle h = nullptr;
    if (VYOopen(&config, &h) != VYO_StatusOk) {
        std::fprintf(stderr, "VYOopen failed\n");
        std::exit(1);
    }
    return h;
}

void multiCamera(double seconds) {
    std::vector<Camera> cameras;
    vyo::sim::StreamOptions options;
    options.framesPerSecond = 30;
    options.geometry = {.width = 320, .height = 240, .width4096 = 160, .height4096 = 120};
    options.linkBitsPerSecond = 1e9;
    for (int i = 0; i < maxCameras; ++i) {
        const uint16_t port = freeUdpPort();
        cameras.push_back(startCamera(port, options));
        handles[i] = openHandle(cameras.back(), port, 0, onFrame);
    }
    for (auto& c : cameras) c.streamer->start();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // slots grow on the first frames
    for (auto& t : tallies) t.counting = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t frames = 0, lost = 0;
    for (auto& t : tallies) {
        frames += t.frames.load();
        lost += t.lost.load();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : cameras) c.streamer->stop();
    for (auto& h : handles) {
        VYO_Handle closing = h.load();
        VYOclose(&closing);
    }
    std::printf("8 cameras x 30 fps of 320 x 240: %.1f frames/s in total (target 240), %llu frames lost of %llu\n",
                frames / elapsed, static_cast<unsigned long long>(lost), static_cast<unsigned long long>(frames + lost));
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void memory(uint16_t width, uint16_t height) {
    const uint16_t port = freeUdpPort();
    vyo::sim::StreamOptions options;
    options.geometry = {width, height, static_cast<uint16_t>(width / 2), static_cast<uint16_t>(height / 2)};
    options.framesPerSecond = 2000; // as fast as the pacing allows
    options.linkBitsPerSecond = 2.5e9; // about 200 000 datagrams/s
    Camera c = startCamera(port, options);
    VYO_Handle h = openHandle(c, port, 8, nullptr);
    c.streamer->start();
    uint64_t taken = 0;
    long after1000 = 0;
    while (taken < 10000) {
        VYO_Frame* f = nullptr;
        if (VYOgetFrame(h, &f, 2000) != VYO_StatusOk) break;
        VYOfreeFrame(&f);
        if (++taken == 1000) after1000 = peakRssKiB();
    }
    const long after10000 = peakRssKiB();
    c.streamer->stop();
    VYOclose(&h);
    std::printf("%ux%u: peak RSS after 1000 frames: %ld KiB, after %llu frames: %ld KiB (growth %ld KiB)\n", width,
                height, after1000, static_cast<unsigned long long>(taken), after10000, after10000 - after1000);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    unsigned w = 160, h = 120;
    if (argc > 2 && std::sscanf(argv[2], "%ux%u", &w, &h) != 2) return 2;
    memory(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    multiCamera(seconds);
    return 0;
}
