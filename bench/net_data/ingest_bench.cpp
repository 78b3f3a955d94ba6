// Receive-side cost of the data path: an open VyoNet handle against a plain
// recvmmsg loop (the floor) on one pre-built datagram sequence of 640 x 480
// frames with four images, 1472-byte payloads and CRC-32, sent over loopback
// by two paced sender threads that own alternate frames. Also the highest
// paced rate with 99 % of frames complete, and peak memory after the runs.
//
// Like with like: the receiving thread (the floor's loop, or the library's
// data thread) runs alone on one CPU, the senders and every other thread of
// the process on another, the same two in every run; the runs take turns in
// rounds, each round in another order, and the figure is the median of the
// rounds' ratios with their range. A second floor pauses after a short batch
// as the data thread does, which tells the library's work per datagram apart
// from what its receive pattern saves in wake-ups.
//
//   ingest_bench [rate datagrams/s] [seconds] [--rounds N] [--cpus RECEIVER,OTHERS | --no-pin] [--no-sweep]
//
// Without --cpus the last two CPUs this process may use are taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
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
#include <functional>
#include <sstream>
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

// The data thread's receive pattern, mirrored by the pausing floor: after a
// call that took fewer than a quarter of its batch of 32, it waits this long.
constexpr unsigned receiveBatch = 32;
constexpr unsigned shortBatch = receiveBatch / 4;
constexpr uint32_t shortBatchPauseUs = 300;

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Where the threads run: the receiving thread alone on one CPU, everything
// else of the process on another (-1: anywhere).
struct Placement {
    int receiver = -1;
    int others = -1;
};
Placement placement;

void pin(pid_t tid, int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(tid, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
}

// The id of this process's thread named `name`, waiting for it to appear
// (the library names its threads as they start); 0 if it never does.
pid_t findThread(const char* name) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string n;
            std::getline(comm, n);
            if (n == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < deadline);
    return 0;
}

// Run time of one thread of this process in seconds (nanoseconds in schedstat).
double threadCpuOf(pid_t tid) {
    std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    sched >> ns;
    return ns * 1e-9;
}

// Jiffies of one CPU from /proc/stat: all, idle (with iowait), stolen by the host.
struct CpuTicks {
    unsigned long long total = 0, idle = 0, steal = 0;
};
CpuTicks cpuTicks(int cpu) {
    std::ifstream stat("/proc/stat");
    const std::string want = "cpu" + std::to_string(cpu);
    for (std::string line; std::getline(stat, line);) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (name != want) continue;
        unsigned long long v[8] = {};
        for (auto& x : v) in >> x;
        CpuTicks t;
        for (auto x : v) t.total += x;
        t.idle = v[3] + v[4];
        t.steal = v[7];
        return t;
    }
    return {};
}

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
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
// most two frames are in flight. Returns how many frames were sent.
size_t sendSequence(const Sequence& s, uint16_t port, double rate, double seconds) {
    const size_t totalFrames = static_cast<size_t>(rate * seconds / s.datagramsPerFrame) & ~size_t{1};
    // Both start each pair of frames together: never more than two in flight.
    std::barrier pair(2);
    auto sender = [&](size_t first) {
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
    };
    std::thread a(sender, 0), b(sender, 1);
    a.join();
    b.join();
    return totalFrames;
}

struct Result {
    double receiverNs = 0; // CPU of the receiving thread per datagram sent
    double libraryNs = 0;  // VyoNet: all its threads (data thread and connection monitor)
    double completeShare = 0;
    double perCall = 0; // the floors: datagrams taken per receive call
};

// The floor: one thread, recvmmsg into buffers as large as the library's,
// nothing done with a datagram but counting it under its frame; a frame
// counts as complete when all its datagrams came. With pauseUs, it waits as
// the data thread does after a short batch.
Result runFloor(const Sequence& s, double rate, double seconds, uint32_t pauseUs = 0) {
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
    uint64_t calls = 0, taken = 0;
    std::vector<uint32_t> perFrame(65536, 0);
    std::thread receiver([&] {
        pin(0, placement.receiver);
        const double start = threadCpu();
        constexpr size_t stride = 32768; // the library's buffer per datagram
        std::vector<uint8_t> storage(receiveBatch * stride);
        mmsghdr msgs[receiveBatch];
        iovec iov[receiveBatch];
        sockaddr_in from[receiveBatch];
        for (unsigned i = 0; i < receiveBatch; ++i) {
            iov[i] = {storage.data() + i * stride, stride};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
        }
        while (!stop.load()) {
            for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof from[0];
            const int n = recvmmsg(fd, msgs, receiveBatch, MSG_WAITFORONE | MSG_TRUNC, nullptr);
            for (int i = 0; i < n; ++i) {
                const uint8_t* d = storage.data() + i * stride;
                ++perFrame[(d[2] << 8) | d[3]];
            }
            if (n > 0) {
                ++calls;
                taken += static_cast<uint64_t>(n);
            }
            if (pauseUs != 0 && n > 0 && n < static_cast<int>(shortBatch))
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
        cpu = threadCpu() - start;
    });
    const size_t sent = sendSequence(s, ntohs(a.sin_port), rate, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    receiver.join();
    close(fd);
    size_t complete = 0;
    for (size_t f = 0; f < sent && f < perFrame.size(); ++f) complete += perFrame[f] == s.datagramsPerFrame ? 1 : 0;
    const double datagrams = double(sent) * s.datagramsPerFrame;
    return {cpu * 1e9 / datagrams, cpu * 1e9 / datagrams, sent ? double(complete) / sent : 0,
            calls ? double(taken) / calls : 0};
}

std::atomic<uint64_t> framesDelivered{0};
std::atomic<uint64_t> dataErrors{0};
void VYO_CALL onFrame(VYO_Frame*) { ++framesDelivered; }
void VYO_CALL onEvent(VYO_EventId id, const char* text) {
    if (id == VYO_EventIdDataInterfaceError || id == VYO_EventIdOutOfMemoryError) {
        if (dataErrors++ < 5) std::fprintf(stderr, "  event: %s\n", text);
    }
}

// An open handle with a frame callback, a queue and one consumer thread. A
// frame counts as complete when the library delivered it (its callback ran),
// as the floor counts a frame whose datagrams all came: the consumer shares
// its CPU with the senders, and what it takes from the queue says more of
// that CPU than of the receive path.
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
    const pid_t data = findThread("vyo-net-data"), monitor = findThread("vyo-net-monitor");
    if (data == 0 || monitor == 0) {
        std::fprintf(stderr, "the library's threads were not found\n");
        std::exit(1);
    }
    pin(data, placement.receiver);
    // Warm up: the receive buffers and the frame storage are touched once.
    sendSequence(s, c.udpDataPort, rate, 10.0 * s.datagramsPerFrame / rate);
    for (VYO_Frame* f = nullptr; VYOgetFrame(h, &f, 300) == VYO_StatusOk;) VYOfreeFrame(&f);

    framesDelivered = 0;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load()) {
            VYO_Frame* f = nullptr;
            if (VYOgetFrame(h, &f, 100) == VYO_StatusOk) VYOfreeFrame(&f);
        }
    });
    const double dataStart = threadCpuOf(data), monitorStart = threadCpuOf(monitor);
    const size_t sent = sendSequence(s, c.udpDataPort, rate, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double dataCpu = threadCpuOf(data) - dataStart, monitorCpu = threadCpuOf(monitor) - monitorStart;
    stop = true;
    consumer.join();
    VYOclose(&h);
    const double datagrams = double(sent) * s.datagramsPerFrame;
    return {dataCpu * 1e9 / datagrams, (dataCpu + monitorCpu) * 1e9 / datagrams,
            sent ? double(framesDelivered.load()) / sent : 0};
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (lowest-highest)" of one figure over the rounds.
std::string spread(const std::vector<double>& v, const char* format) {
    char m[32], lo[32], hi[32], out[128];
    std::snprintf(m, sizeof m, format, median(v));
    std::snprintf(lo, sizeof lo, format, *std::min_element(v.begin(), v.end()));
    std::snprintf(hi, sizeof hi, format, *std::max_element(v.begin(), v.end()));
    std::snprintf(out, sizeof out, "%s (%s-%s)", m, lo, hi);
    return out;
}

// The last two CPUs this process may use, or no pinning with fewer.
Placement defaultPlacement() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    if (cpus.size() < 2) return {};
    return {cpus[cpus.size() - 1], cpus[cpus.size() - 2]};
}

} // namespace

int main(int argc, char** argv) {
    double rate = 100000, seconds = 3;
    int rounds = 7;
    bool sweep = true;
    placement = defaultPlacement();
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cpus" && i + 1 < argc && std::sscanf(argv[i + 1], "%d,%d", &placement.receiver, &placement.others) == 2) ++i;
        else if (a == "--no-pin") placement = {};
        else if (a == "--no-sweep") sweep = false;
        else if (a[0] != '-' && positional == 0 && ++positional) rate = std::atof(argv[i]);
        else if (a[0] != '-' && positional == 1 && ++positional) seconds = std::atof(argv[i]);
        else {
            std::fprintf(stderr, "usage: %s [rate] [seconds] [--rounds N] [--cpus RECEIVER,OTHERS | --no-pin] [--no-sweep]\n",
                         argv[0]);
            return 2;
        }
    }
    // Every thread made from here on starts where the others belong; the
    // receiving threads move to their own CPU as they start.
    pin(0, placement.others);
    const Sequence s = buildSequence(16, {.width = 640, .height = 480, .width4096 = 320, .height4096 = 240});
    std::printf("sequence: %zu frames of %zu datagrams\n", s.frames.size(), s.datagramsPerFrame);
    if (placement.receiver >= 0)
        std::printf("receiving thread on CPU %d, senders and the rest of the process on CPU %d\n", placement.receiver,
                    placement.others);
    else
        std::printf("threads not pinned\n");

    // One side alone, for a profiler.
    if (std::getenv("VYO_BENCH_ONLY_NET") != nullptr || std::getenv("VYO_BENCH_ONLY_FLOOR") != nullptr) {
        const Result r = std::getenv("VYO_BENCH_ONLY_NET") != nullptr ? runVyoNet(s, rate, seconds)
                                                                      : runFloor(s, rate, seconds);
        std::printf("%.0f ns CPU/datagram, %.1f %% frames complete", r.receiverNs, r.completeShare * 100);
        if (r.perCall > 0) std::printf(", %.1f datagrams per receive call", r.perCall);
        std::printf("\n");
        return 0;
    }

    // Rounds of the three runs, each round starting one further on, so that
    // no run always follows the same one.
    const std::function<Result()> runs[3] = {[&] { return runFloor(s, rate, seconds); },
                                             [&] { return runFloor(s, rate, seconds, shortBatchPauseUs); },
                                             [&] { return runVyoNet(s, rate, seconds); }};
    std::vector<double> figure[3], perCall[2], library, ratio, ratioPaused;
    double lowestComplete[3] = {1, 1, 1};
    const std::string loadBefore = loadAverage();
    const CpuTicks receiverBefore = cpuTicks(placement.receiver), othersBefore = cpuTicks(placement.others);
    for (int round = 0; round < rounds; ++round) {
        Result r[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (round + k) % 3;
            r[which] = runs[which]();
        }
        for (int k = 0; k < 3; ++k) {
            figure[k].push_back(r[k].receiverNs);
            lowestComplete[k] = std::min(lowestComplete[k], r[k].completeShare);
        }
        for (int k = 0; k < 2; ++k) perCall[k].push_back(r[k].perCall);
        library.push_back(r[2].libraryNs);
        ratio.push_back(r[0].receiverNs / r[2].receiverNs);
        ratioPaused.push_back(r[1].receiverNs / r[2].receiverNs);
        std::printf("  round %d: floor %.0f, pausing floor %.0f, VyoNet %.0f ns/datagram: floor / VyoNet %.2f\n",
                    round + 1, r[0].receiverNs, r[1].receiverNs, r[2].receiverNs, ratio.back());
        std::fflush(stdout);
    }
    const CpuTicks receiverAfter = cpuTicks(placement.receiver), othersAfter = cpuTicks(placement.others);
    std::printf("at %.0f datagrams/s, %.1f s a run, %d rounds; load average %s before, %s after:\n", rate, seconds,
                rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  (CPU of the receiving thread per datagram: median of the rounds (lowest-highest); the lowest complete share)\n");
    // How many datagrams a floor takes per call moves its cost the most: each
    // wake-up costs several datagrams' worth.
    std::printf("  floor (recvmmsg loop):         %s ns, %5.1f %% frames complete, %s datagrams a call\n",
                spread(figure[0], "%.0f").c_str(), lowestComplete[0] * 100, spread(perCall[0], "%.1f").c_str());
    std::printf("  floor pausing as VyoNet does:  %s ns, %5.1f %% frames complete, %s datagrams a call\n",
                spread(figure[1], "%.0f").c_str(), lowestComplete[1] * 100, spread(perCall[1], "%.1f").c_str());
    std::printf("  VyoNet data thread:            %s ns, %5.1f %% frames complete\n", spread(figure[2], "%.0f").c_str(),
                lowestComplete[2] * 100);
    std::printf("  VyoNet, all its threads:       %s ns\n", spread(library, "%.0f").c_str());
    if (placement.receiver >= 0) {
        auto share = [](CpuTicks a, CpuTicks b, bool steal) {
            const double total = double(b.total - a.total);
            return total > 0 ? 100.0 * double(steal ? b.steal - a.steal : (b.total - b.idle) - (a.total - a.idle)) / total : 0;
        };
        std::printf("  CPU %d busy %.1f %% (stolen %.1f %%), CPU %d busy %.1f %% (stolen %.1f %%) over the rounds\n",
                    placement.receiver, share(receiverBefore, receiverAfter, false), share(receiverBefore, receiverAfter, true),
                    placement.others, share(othersBefore, othersAfter, false), share(othersBefore, othersAfter, true));
    }
    std::printf("  ratio pausing floor / VyoNet: %s\n", spread(ratioPaused, "%.2f").c_str());
    std::printf("  ratio floor / VyoNet: %s\n", spread(ratio, "%.2f").c_str());
    std::fflush(stdout);
    if (!sweep) return 0;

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
