// Streaming figures against simulated cameras:
//  - N cameras of W x H at F frames/s into N handles of this process, the
//    cameras each in a vyo-netcam-sim process of their own (so their CPU is
//    not counted as the library's): aggregate frames/s, frames lost (gaps in
//    the frame counters), the kernel's receive-buffer drops and this
//    process's CPU per frame;
//  - with --memory WxH instead: peak memory after 1 000 and after 10 000
//    frames of steady streaming from one in-process camera.
//
//   stream_bench [--cameras N] [--size WxH] [--fps F] [--seconds S] [--link-rate BITS]
//   stream_bench --memory WxH
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/netcam/frame_streamer.h"
#include "sim/netcam/netcam_sim.h"
#include "sim/netcam/sim_connect.h"
#include "vyo/vyo.h"

// Measures streaming in two ways, chosen by main. multiCamera gives each simulated camera a child
// process and a handle, and onFrame counts arriving frames and gaps into the shared tallies; the
// totals are then set against wall time, CPU time and kernel drops. memory runs the camera inside
// this process and pulls frames from a queue, comparing peak memory early and late in the run. A
// handle must be in its tally before its frames can count, and the counting flags open and close
// the measured window.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vyo::sim::net::freeUdpPort;

// Per handle: frames seen and counter gaps once counting started.
struct Tally {
    // Null until multiCamera stores the opened handle; tallies beyond the requested cameras keep
    // null and add zero to the totals.
    std::atomic<VYO_Handle> handle{nullptr};
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> lost{0};
    // -1 means no frame has been seen, so the first one cannot be taken for a gap.
    int64_t last = -1; // data thread only
};
constexpr int maxCameras = 64;
Tally tallies[maxCameras];

// Finds the tally by a linear search on the handle. A frame that arrives before its handle is
// stored matches nothing and is ignored.
void VYO_CALL onFrame(VYO_Handle h, VYO_Frame* f) {
    for (Tally& t : tallies) {
        if (t.handle.load() != h) continue;
        // Before the window opens only the counter is remembered, so the first counted frame is
        // compared with the one just before it.
        if (!t.counting.load()) {
            t.last = f->frameCounter;
            return;
        }
        // The cast makes the gap wrap at 16 bits: after 10, a 14 adds 3 lost frames, and after
        // 65535, a 0 adds none.
        if (t.last >= 0) t.lost += static_cast<uint16_t>(f->frameCounter - t.last - 1);
        t.last = f->frameCounter;
        ++t.frames;
        return;
    }
}

// A queueLength of 0 turns the queue off, leaving delivery to the callback; otherwise a full queue
// replaces its oldest frame. A failed open ends the program, so callers use the result unchecked.
VYO_Handle openHandle(uint16_t tcpPort, uint16_t dataPort, uint16_t queueLength, VYO_FrameArrivedExCallback callback) {
    VYO_Config config;
    VYOinitConfig(&config);
    vyo::sim::net::useTcpControl(config, tcpPort);
    vyo::sim::net::useDataStream(config, vyo::sim::net::loopbackAddress, dataPort);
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

// A simulated camera in its own process, stopped (SIGTERM) when destroyed.
class CameraProcess {
public:
    // Starts the program with its standard output on a pipe, then blocks until the port line has
    // been read, so tcpPort is set once construction completes.
    CameraProcess(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        std::string program = VYO_NETCAM_SIM_PATH;
        argv.push_back(program.data());
        // argv holds pointers into program and these copies, so both must outlive the posix_spawn
        // call.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        // Without closing the parent's write end, fgets would never see end of file if the child
        // exited before naming its port.
        close(out[1]);
        // The program names its control port on a line of its own.
        output_ = fdopen(out[0], "r");
        char line[256];
        while (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) {
            unsigned port = 0;
            if (std::sscanf(line, "TCP control port %u", &port) == 1) {
                tcpPort = static_cast<uint16_t>(port);
                break;
            }
        }
        if (tcpPort == 0) fail("the camera process named no TCP port");
    }
    // Waiting reaps the child and ensures it has gone before the read end closes; closing earlier
    // could break a write the child still makes.
    ~CameraProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (output_ != nullptr) std::fclose(output_);
    }
    // Each object owns one process and one stream; a copy would signal and close them twice.
    CameraProcess(const CameraProcess&) = delete;
    CameraProcess& operator=(const CameraProcess&) = delete;

    uint16_t tcpPort = 0;

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "stream_bench: %s failed\n", what);
        std::exit(1);
    }
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

// The kernel's count of UDP datagrams dropped because a receive buffer was
// full (all sockets of the host).
long long udpReceiveBufferErrors() {
    // The file comes in pairs of lines, column names and then values, hence two reads per turn.
    // Both start with the same label, so names and numbers stay in step.
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (header.rfind("Udp:", 0) != 0) continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number)
            if (name == "RcvbufErrors") return std::atoll(number.c_str());
    }
    // -1 means the file or the column was not found.
    return -1;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Adds user and system time over all threads of this process; child processes are not
    // included. For example, 1 s 500000 us of user and 250000 us of system time give 1.75.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct MultiCameraRun {
    int cameras = 8;
    unsigned width = 320, height = 240;
    double fps = 30;
    double seconds = 5;
    double linkBitsPerSecond = 1e9;
};

int multiCamera(const MultiCameraRun& run) {
    std::vector<std::unique_ptr<CameraProcess>> cameras;
    std::vector<VYO_Handle> handles;
    char size[32], fps[32], link[32];
    std::snprintf(size, sizeof size, "%ux%u", run.width, run.height);
    std::snprintf(fps, sizeof fps, "%g", run.fps);
    std::snprintf(link, sizeof link, "%.0f", run.linkBitsPerSecond);
    for (int i = 0; i < run.cameras; ++i) {
        // The port is picked first because the camera needs it as its target and the handle needs
        // it to receive on.
        const uint16_t port = freeUdpPort();
        cameras.push_back(std::make_unique<CameraProcess>(std::vector<std::string>{
            "--tcp-port", "0", "--no-udp", "--serial", std::to_string(1000 + i), "--data-target",
            "127.0.0.1:" + std::to_string(port), "--fps", fps, "--size", size, "--link-rate", link}));
        handles.push_back(openHandle(cameras.back()->tcpPort, port, 0, onFrame));
        tallies[i].handle = handles.back();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // slots grow on the first frames
    // Both baselines are read after the settling time, so start-up cost and early drops stay out
    // of the differences.
    const long long dropsBefore = udpReceiveBufferErrors();
    const double cpuBefore = processCpuSeconds();
    for (Tally& t : tallies) t.counting = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(run.seconds));
    uint64_t frames = 0, lost = 0;
    for (Tally& t : tallies) {
        t.counting = false;
        frames += t.frames.load();
        lost += t.lost.load();
    }
    // The measured time is used rather than run.seconds, since a sleep may last longer than asked.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    const long long drops = udpReceiveBufferErrors() - dropsBefore;
    // All figures have been taken by now, so stopping the cameras and closing the handles does not
    // count.
    cameras.clear();
    for (VYO_Handle h : handles) VYOclose(&h);
    const double wanted = run.cameras * run.fps;
    // With 0.6 s of CPU over 5 s and 1200 frames, this prints 12 % of a core and 500 us per frame.
    std::printf("%d cameras x %g fps of %u x %u (link %g bit/s), %.0f s: %.1f frames/s in total (target %.0f), "
                "%llu frames lost of %llu; kernel receive-buffer drops %lld; this process %.0f %% of a core, "
                "%.0f us CPU per frame\n",
                run.cameras, run.fps, run.width, run.height, run.linkBitsPerSecond, run.seconds, frames / elapsed,
                wanted, static_cast<unsigned long long>(lost), static_cast<unsigned long long>(frames + lost), drops,
                100 * cpu / elapsed, frames != 0 ? cpu / frames * 1e6 : 0.0);
    // Each handle has a data thread of its own: what one camera at the asked
    // rate costs, from the CPU per frame measured (whatever rate arrived).
    if (frames != 0)
        std::printf("one camera at %g fps: %.1f %% of a core (its data thread and its share of the rest)\n", run.fps,
                    100 * cpu / frames * run.fps);
    return 0;
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls, so memory that is freed
// again still shows.
long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The handle is opened before the streamer starts, so a receiver is there for the first frames. No
// callback is given; frames are taken from a queue of 8.
void memory(uint16_t width, uint16_t height) {
    const uint16_t port = freeUdpPort();
    vyo::sim::net::StreamOptions options;
    options.geometry = {width, height, static_cast<uint16_t>(width / 2), static_cast<uint16_t>(height / 2)};
    options.framesPerSecond = 2000;      // as fast as the link allows
    options.linkBitsPerSecond = 1e10;    // a 10 Gbit/s link: frames lost to a full buffer do not matter here
    vyo::sim::net::NetCamSim sim;
    sim.start();
    sim.setDataTarget("127.0.0.1", port);
    vyo::sim::net::FrameStreamer streamer(sim, options);
    VYO_Handle h = openHandle(sim.tcpControlPort(), port, 8, nullptr);
    streamer.start();
    uint64_t taken = 0;
    long after1000 = 0;
    while (taken < 10000) {
        VYO_Frame* f = nullptr;
        // Any other status ends the run early, which is why the report prints the number really
        // taken.
        if (VYOgetFrame(h, &f, 2000) != VYO_StatusOk) break;
        // Freed at once, so that growth in the peak does not come from frames held here.
        VYOfreeFrame(&f);
        if (++taken == 1000) after1000 = peakRssKiB();
    }
    const long after10000 = peakRssKiB();
    streamer.stop();
    VYOclose(&h);
    std::printf("%ux%u: peak RSS after 1000 frames: %ld KiB, after %llu frames: %ld KiB (growth %ld KiB)\n", width,
                height, after1000, static_cast<unsigned long long>(taken), after10000, after10000 - after1000);
}

bool parseSize(const char* text, unsigned& w, unsigned& h) {
    // The bounds, 160x120 to 640x480, also keep both values within the 16 bits main casts them to.
    return std::sscanf(text, "%ux%u", &w, &h) == 2 && w >= 160 && h >= 120 && w <= 640 && h <= 480;
}

int usage() {
    std::fprintf(stderr, "usage: net_data_stream_bench [--cameras 1-%d] [--size WxH] [--fps F] [--seconds S] "
                         "[--link-rate BITS]\n       net_data_stream_bench --memory WxH\n",
                 maxCameras);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    MultiCameraRun run;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so a last argument standing alone is an error.
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        char* end = nullptr;
        if (a == "--memory") {
            unsigned w = 0, h = 0;
            if (!parseSize(v, w, h)) return usage();
            // Runs as soon as it is reached; later arguments are not looked at.
            memory(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
            return 0;
        } else if (a == "--cameras") {
            run.cameras = static_cast<int>(std::strtol(v, &end, 10));
            // end stops at the first character not parsed, so 8x is refused. The upper limit
            // protects the index into tallies.
            if (*end != '\0' || run.cameras < 1 || run.cameras > maxCameras) return usage();
        } else if (a == "--size") {
            if (!parseSize(v, run.width, run.height)) return usage();
        } else if (a == "--fps") {
            run.fps = std::strtod(v, &end);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too.
            if (*end != '\0' || !(run.fps > 0 && run.fps <= 1000)) return usage();
        } else if (a == "--seconds") {
            run.seconds = std::strtod(v, &end);
            if (*end != '\0' || !(run.seconds > 0)) return usage();
        } else if (a == "--link-rate") {
            run.linkBitsPerSecond = std::strtod(v, &end);
            if (*end != '\0' || !(run.linkBitsPerSecond >= 0)) return usage();
        } else {
            return usage();
        }
    }
    return multiCamera(run);
}
