// Receive-side cost of the data path: an open VyoNet handle against a plain
// recvmmsg loop (the floor) on one pre-built datagram sequence of 640 x 480
// frames with four images, 1472-byte payloads and CRC-32, sent over loopback
// by two paced sender threads that own alternate frames. Also the highest
// paced rate with 99 % of frames complete, and peak memory after 1 000 and
// 10 000 frames.
//
//   ingest_bench [rate datagrams/s] [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/netcam/frame_streamer.h"
#include "sim/netcam/netcam_sim.h"
#include "sim/netcam/sim_connect.h"
#include "vyo/vyo.h"

namespace {

using Clock = std::chrono::steady_clock;
using Datagrams = std::vector<std::vector<uint8_t>>;

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}
double processCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// CPU time of this process's threads whose name starts with prefix, in
// seconds (from /proc: run time in nanoseconds). The library names its own.
double namedThreadsCpu(const char* prefix) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream sched(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (sched >> ns) total += ns * 1e-9;
    }
    return total;
}

struct Sequence {
    std::vector<Datagrams> frames; // frame k's datagrams
    size_t datagramsPerFrame = 0;
};

Sequence buildSequence(size_t frameCount, vyo::sim::net::SceneGeometry g) {
    Sequence s;
    vyo::sim::net::FrameHeaderValues h; // image mode 0: four 16-bit images
    for (size_t k = 0; k < frameCount; ++k) {
        const auto counter = static_cast<uint16_t>(k);
        s.frames.push_back(vyo::sim::net::splitIntoDatagrams(vyo::sim::net::encodeSceneFrame(g, h, counter), counter, 1472, true));
    }
    s.datagramsPerFrame = s.frames[0].size();
    return s;
}

// Two senders, each with every second frame, each at half the rate, so at
// most two frames are in flight. Returns the senders' CPU seconds.
double sendSequence(const Sequence& s, uint16_t port, double rate, double seconds, size_t* framesSent) {
    const size_t totalFrames = static_cast<size_t>(rate * seconds / s.datagramsPerFrame) & ~size_t{1};
    std::atomic<double> cpu{0};
    // Both start each pair of frames together: never more than two in flight.
    std::barrier pair(2);
    auto sender = [&](size_t first) {
        const double start = threadCpu();
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int buffer = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto t0 = Clock::now();
        const double perDatagram = 2.0 / rate; // this sender's share
        uint64_t n = 0;
        for (size_t f = first; f < totalFrames; f += 2) {
            pair.arrive_and_wait();
            // The pre-built frames get the running frame counter (and a new
            // CRC) on the way, so counters do not repeat every few frames.
            Datagrams d = s.frames[f % s.frames.size()];
            for (auto& g : d) {
                g[2] = static_cast<uint8_t>(f >> 8);
                g[3] = static_cast<uint8_t>(f);
                std::memset(&g[12], 0, 4);
                const uint32_t crc = vyo::sim::net::wire::crc32Ieee(g.data(), g.size());
                for (int b = 0; b < 4; ++b) g[12 + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
            }
            for (size_t i = 0; i < d.size(); i += 16) {
                std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(static_cast<int64_t>(n * perDatagram * 1e9)));
                const size_t m = std::min<size_t>(16, d.size() - i);
                mmsghdr msgs[16];
                iovec iov[16];
                for (size_t j = 0; j < m; ++j) {
                    iov[j] = {const_cast<uint8_t*>(d[i + j].data()), d[i + j].size()};
                    msgs[j] = {};
                    msgs[j].msg_hdr.msg_name = &to;
                    msgs[j].msg_hdr.msg_namelen = sizeof to;
                    msgs[j].msg_hdr.msg_iov = &iov[j];
                    msgs[j].msg_hdr.msg_iovlen = 1;
                }
                sendmmsg(fd, msgs, static_cast<unsigned>(m), 0);
                n += m;
            }
        }
        close(fd);
        double c = cpu.load();
        while (!cpu.compare_exchange_weak(c, c + threadCpu() - start)) {
        }
    };
    std::thread a(sender, 0), b(sender, 1);
    a.join();
    b.join();
    *framesSent = totalFrames;
    return cpu.load();
}

struct Result {
    double cpuPerDatagramNs = 0;
    double completeShare = 0;
};

// (b) The floor: one thread, recvmmsg, the same receive buffer; a frame
// counts as complete when all its datagrams came.
Result runFloor(const Sequence& s, double rate, double seconds) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 16 << 20; // what the library's data socket asks for
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    double cpu = 0;
    uint64_t datagrams = 0;
    std::vector<uint32_t> perFrame(65536, 0);
    std::thread receiver([&] {
        const double start = threadCpu();
        constexpr unsigned batch = 32;
        std::vector<uint8_t> storage(batch * 2048);
        mmsghdr msgs[batch];
        iovec iov[batch];
        for (unsigned i = 0; i < batch; ++i) {
            iov[i] = {storage.data() + i * 2048, 2048};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load()) {
            int n = recvmmsg(fd, msgs, batch, MSG_WAITFORONE, nullptr);
            for (int i = 0; i < n; ++i) {
                const uint8_t* d = storage.data() + i * 2048;
                ++perFrame[(d[2] << 8) | d[3]];
            }
            if (n > 0) datagrams += static_cast<uint64_t>(n);
        }
        cpu = threadCpu() - start;
    });
    size_t sent = 0;
    sendSequence(s, ntohs(a.sin_port), rate, seconds, &sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    receiver.join();
    close(fd);
    size_t complete = 0;
    for (size_t f = 0; f < sent && f < perFrame.size(); ++f) complete += perFrame[f] == s.datagramsPerFrame ? 1 : 0;
    return {datagrams ? cpu * 1e9 / datagrams : 0, sent ? double(complete) / sent : 0};
}

std::atomic<uint64_t> framesTaken{0};
std::atomic<uint64_t> framesDelivered{0};
std::atomic<uint64_t> dataErrors{0};
void VYO_CALL onFrame(VYO_Frame*) { ++framesDelivered; }
void VYO_CALL onEvent(VYO_EventId id, const char* text) {
    if (id == VYO_EventIdDataInterfaceError || id == VYO_EventIdOutOfMemoryError) {
        if (dataErrors++ < 5) std::fprintf(stderr, "  event: %s\n", text);
    }
}

// (a) An open handle with a queue and one consumer thread.
Result runVyoNet(const Sequence& s, double rate, double seconds) {
    vyo::sim::net::NetCamSim camera;
    camera.start();
    VYO_Config c;
    VYOinitConfig(&c);
    vyo::sim::net::useTcpControl(c, camera.tcpControlPort());
    vyo::sim::net::useDataStream(c, vyo::sim::net::loopbackAddress, vyo::sim::net::freeUdpPort());
    c.frameQueueLength = 4;
    c.frameQueueMode = VYO_QueueModeReplaceOldest;
    c.frameArrived = onFrame;
    c.infoEvent = onEvent;
    c.verbosity = 3;
    VYO_Handle h = nullptr;
    if (VYOopen(&c, &h) != VYO_StatusOk) {
        std::fprintf(stderr, "VYOopen failed\n");
        std::exit(1);
    }
    // Warm up: the slots grow to the frame's packet count on the first frames.
    size_t warm = 0;
    sendSequence(s, c.udpDataPort, rate, 10.0 * s.datagramsPerFrame / rate, &warm);
    for (VYO_Frame* f = nullptr; VYOgetFrame(h, &f, 300) == VYO_StatusOk;) VYOfreeFrame(&f);

    framesTaken = 0;
    framesDelivered = 0;
    std::atomic<bool> stop{false};
    double consumerCpu = 0;
    std::thread consumer([&] {
        const double start = threadCpu();
        while (!stop.load()) {
            VYO_Frame* f = nullptr;
            if (VYOgetFrame(h, &f, 100) == VYO_StatusOk) {
                ++framesTaken;
                VYOfreeFrame(&f);
            }
        }
        consumerCpu = threadCpu() - start;
    });
    const double mainStart = threadCpu();
    const double processStart = processCpu();
    const double libraryStart = namedThreadsCpu("vyo-");
    size_t sent = 0;
    const double senders = sendSequence(s, c.udpDataPort, rate, seconds, &sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    consumer.join();
    const double library = processCpu() - processStart - senders - consumerCpu - (threadCpu() - mainStart);
    const double libraryThreads = namedThreadsCpu("vyo-") - libraryStart;
    VYOclose(&h);
    // The cross-check: the library's own (named) threads alone, without the
    // simulated camera's control thread that the process figure includes.
    if (std::getenv("VYO_BENCH_VERBOSE") != nullptr)
        std::fprintf(stderr, "  sent %zu, delivered %llu, taken %llu; CPU per datagram %.0f ns, of it %.0f ns in vyo- threads\n",
                     sent, static_cast<unsigned long long>(framesDelivered.load()),
                     static_cast<unsigned long long>(framesTaken.load()), library * 1e9 / (double(sent) * s.datagramsPerFrame),
                     libraryThreads * 1e9 / (double(sent) * s.datagramsPerFrame));
    const double datagrams = double(sent) * s.datagramsPerFrame;
    return {library * 1e9 / datagrams, sent ? double(framesTaken.load()) / sent : 0};
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? std::atof(argv[1]) : 100000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
    const Sequence s = buildSequence(16, {.width = 640, .height = 480, .width4096 = 320, .height4096 = 240});
    std::printf("sequence: %zu frames of %zu datagrams\n", s.frames.size(), s.datagramsPerFrame);

    // One side alone, for a profiler.
    if (std::getenv("VYO_BENCH_ONLY_NET") != nullptr || std::getenv("VYO_BENCH_ONLY_FLOOR") != nullptr) {
        const Result r = std::getenv("VYO_BENCH_ONLY_NET") != nullptr ? runVyoNet(s, rate, seconds)
                                                                      : runFloor(s, rate, seconds);
        std::printf("%.0f ns CPU/datagram, %.1f %% frames complete\n", r.cpuPerDatagramNs, r.completeShare * 100);
        return 0;
    }
    // Alternate the two, three runs each, and take each one's median: the
    // host's load moves both the same way within a pair.
    std::vector<Result> floors, nets;
    for (int run = 0; run < 3; ++run) {
        floors.push_back(runFloor(s, rate, seconds));
        nets.push_back(runVyoNet(s, rate, seconds));
    }
    auto median = [](std::vector<Result> v) {
        std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.cpuPerDatagramNs < b.cpuPerDatagramNs; });
        Result m = v[1];
        m.completeShare = std::min({v[0].completeShare, v[1].completeShare, v[2].completeShare});
        return m;
    };
    const Result floor = median(floors);
    const Result net = median(nets);
    std::printf("at %.0f datagrams/s for %.1f s:\n", rate, seconds);
    std::printf("  (median CPU of three runs each; the lowest complete share)\n");
    std::printf("  floor (recvmmsg loop): %7.0f ns CPU/datagram, %5.1f %% frames complete\n", floor.cpuPerDatagramNs,
                floor.completeShare * 100);
    std::printf("  VyoNet handle:         %7.0f ns CPU/datagram, %5.1f %% frames complete\n", net.cpuPerDatagramNs,
                net.completeShare * 100);
    std::printf("  ratio floor / VyoNet: %.2f\n", floor.cpuPerDatagramNs / net.cpuPerDatagramNs);

    // Highest paced rate up to which every rate tried had 99 % of frames
    // complete, for each.
    double bestFloor = 0, bestNet = 0;
    bool floorHolds = true, netHolds = true;
    for (double r = 100000; r <= 600000; r += 50000) {
        const Result f = runFloor(s, r, 2), v = runVyoNet(s, r, 2);
        std::printf("  paced %6.0f/s: floor %5.1f %% complete, VyoNet %5.1f %% complete\n", r, f.completeShare * 100,
                    v.completeShare * 100);
        std::fflush(stdout);
        floorHolds = floorHolds && f.completeShare >= 0.99;
        netHolds = netHolds && v.completeShare >= 0.99;
        if (floorHolds) bestFloor = r;
        if (netHolds) bestNet = r;
        if (!floorHolds && !netHolds) break;
    }
    std::printf("highest paced rate with 99 %% of frames complete: floor %.0f/s, VyoNet %.0f/s\n", bestFloor, bestNet);
    std::printf("peak RSS after the runs: %ld KiB\n", peakRssKiB());
    return 0;
}
