// The library against a camera on a faulty network. The camera program runs
// in a network namespace of its own, the library in a second one; between
// them a third holds the wire: two bridges joined through a hub and a packet
// filter program that damages bits, duplicates, delays and reorders frames.
// nftables in the library's namespace counts what arrives, drops a share of
// it or cuts the link; the camera program is frozen, killed and started
// again mid-stream. In every case: each frame delivered is bit for bit what
// the camera sent, the stream counters account for every datagram that
// reached the library, a register read that succeeds returns the value the
// camera holds, and VYOclose returns within a bound. Needs root, network
// namespaces and the wire programs; skips with the reason otherwise.
// Everything a case makes (namespaces, links, taps, processes, the folder of
// the hub's sockets) goes when it ends, and what a crashed earlier run left
// goes when the next one starts.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_camera.h"
#include "tests/support/net_namespaces.h"
#include "tests/net_data/stream_fixture.h"
#include "tests/common/stream_statistics_of.h"

namespace vyo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace faultcam;

// A /30 of its own, so that this suite and the other namespace suite can run at once.
constexpr const char* cameraAddress = "10.213.0.1";
constexpr const char* libraryAddress = "10.213.0.2";
constexpr const char* cameraMac = "02:00:0a:d5:00:01";
constexpr const char* libraryMac = "02:00:0a:d5:00:02";
constexpr uint8_t cameraIp[4] = {10, 213, 0, 1};
constexpr uint8_t libraryIp[4] = {10, 213, 0, 2};
constexpr uint16_t dataPort = 50220; // the probe burst goes to dataPort + 1
constexpr uint16_t tcpPort = 50222;
constexpr uint16_t udpPort = 50223;
constexpr uint16_t replyPort = 50224; // UDP control answers, on the library's side
constexpr auto closeBound = 10s;      // a hang, not a speed goal

bool onPath(const std::string& program) { return sh("command -v " + program).status == 0; }

// The three namespaces and the wire between the camera's and the library's:
//   camera [vc] -- [wc] bridge A [tapa] -- hub -- filter -- [tapb] bridge B [wl] -- [vl] library
// The filter program damages the traffic of both directions as its options
// say. An nftables table in the library's namespace counts the camera's data
// datagrams as they arrive ("seen") and drops what `dropRules` selects
// ("dropped"; other packets of the camera that it drops are "otherDropped").
class FaultNet : public NetworkNamespaces {
public:
    FaultNet(const std::string& wireOptions, const std::string& dropRules)
        : NetworkNamespaces("vyf-", FAULT_WORK_DIR, {"cam", "lib", "wire"}), camera(name("cam")),
          library(name("lib")), wire(name("wire")) {
        if (!ready()) return;
        for (const char* program : {"ip", "nft", "vde_switch", "wirefilter", "setsid"}) {
            if (!onPath(program)) {
                reason = std::string("needs ") + program + " (scripts/packages.txt)";
                return;
            }
        }
        // Tap devices this system does not give: a skip.
        if (!run({"ip -n " + wire + " tuntap add dev tapa mode tap", "ip -n " + wire + " tuntap add dev tapb mode tap"})) {
            reason = "cannot make the wire (" + failure + ")";
            failure.clear();
            return;
        }
        const std::string d = folder().string();
        const std::string w = "ip -n " + wire + " ";
        if (!run({
            // No address configuration chatter on the wire.
            "ip netns exec " + camera + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
            "ip netns exec " + library + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
            "ip netns exec " + wire + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
            // The hub hands packets to the filter over a local datagram socket,
            // whose queue holds 10 by default: a frame's burst would overflow it.
            "ip netns exec " + wire + " sysctl -qw net.unix.max_dgram_qlen=4096",
            w + "link add ba type bridge",
            w + "link add bb type bridge",
            veth("cam", "vc", "wire", "wc", std::string("address ") + cameraMac),
            veth("lib", "vl", "wire", "wl", std::string("address ") + libraryMac),
            w + "link set wc master ba",
            w + "link set tapa master ba",
            w + "link set wl master bb",
            w + "link set tapb master bb",
            w + "link set lo up",
            // The hub reads its tap in bursts; a short queue would lose datagrams
            // before they are counted, a loss no case asked for.
            w + "link set tapa txqueuelen 20000",
            w + "link set tapb txqueuelen 20000",
            w + "link set tapa up",
            w + "link set tapb up",
            w + "link set ba up",
            w + "link set bb up",
            w + "link set wc up",
            w + "link set wl up",
            "ip -n " + camera + " addr add " + cameraAddress + "/30 dev vc",
            "ip -n " + library + " addr add " + libraryAddress + "/30 dev vl",
            "ip -n " + camera + " link set lo up",
            "ip -n " + library + " link set lo up",
            "ip -n " + camera + " link set vc up",
            "ip -n " + library + " link set vl up",
            "ip -n " + camera + " neigh add " + libraryAddress + " lladdr " + libraryMac + " dev vc nud permanent",
            "ip -n " + library + " neigh add " + cameraAddress + " lladdr " + cameraMac + " dev vl nud permanent",
            // The wire's programs before the rest of a busy machine: starved,
            // they lose packets no case asked for (that is still told apart).
            "ip netns exec " + wire + " nice -n -10 vde_switch --daemon --hub --tap tapa --sock " + d + "/hub </dev/null >" + d +
                "/hub.log 2>&1",
            // The filter ends when its console's input does; `sleep` holds it open
            // (both live in the wire's namespace and go with it).
            "ip netns exec " + wire + " setsid -f sh -c 'sleep infinity | nice -n -10 wirefilter -v " + d + "/hub:tap://tapb " +
                wireOptions + "' </dev/null >" + d + "/filter.log 2>&1",
            }))
            return;
        const std::string rules = "table ip vyofault {\n"
                                  "  counter seen { }\n"
                                  "  counter dropped { }\n"
                                  "  counter otherDropped { }\n"
                                  "  counter seenSecond { }\n"
                                  "  chain in {\n"
                                  "    type filter hook input priority 0; policy accept;\n"
                                  "    ip saddr " + std::string(cameraAddress) + " udp dport " +
                                  std::to_string(dataPort) + " counter name seen\n"
                                  // the second run's (the run number is in byte 20 of a datagram)
                                  "    ip saddr " + std::string(cameraAddress) + " udp dport " +
                                  std::to_string(dataPort) + " @th,224,8 == 2 counter name seenSecond\n" + dropRules +
                                  "  }\n"
                                  "}\n";
        nft("lib", rules);
    }

    // Cuts the link both ways (before anything is counted), or mends it.
    bool cut(bool on) {
        if (!on) return sh("ip netns exec " + library + " nft delete table ip vyocut").status == 0;
        const std::string c = cameraAddress;
        return nft("lib", "table ip vyocut {\n"
                   "  chain in { type filter hook input priority -10; policy accept; ip saddr " + c + " drop\n }\n"
                   "  chain out { type filter hook output priority -10; policy accept; ip daddr " + c + " drop\n }\n"
                   "}\n");
    }

    uint64_t counter(const std::string& counter) const { return nftCounter("lib", "ip vyofault", counter); }

    // UDP datagrams the library's namespace took in but did not hand to a
    // socket (a full receive buffer, a damaged length).
    uint64_t udpInErrors() const {
        const Shell r = sh("ip netns exec " + library + " cat /proc/net/snmp");
        std::istringstream in(r.output);
        std::vector<std::string> names, values;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Udp: ", 0) != 0) continue;
            std::istringstream words(line.substr(5));
            std::vector<std::string>& into = names.empty() ? names : values;
            for (std::string w; words >> w;) into.push_back(w);
        }
        for (size_t i = 0; i < names.size() && i < values.size(); ++i)
            if (names[i] == "InErrors") return std::stoull(values[i]);
        return UINT64_MAX;
    }

    // Where the wire drops what it should not: the links' own counters.
    std::string linkStatistics() const {
        std::string out;
        for (const std::string& n : {camera, wire, library})
            out += n + ":\n" + sh("ip -s -s -n " + n + " link").output;
        return out + sh("cat " + (folder() / "filter.log").string() + " " + (folder() / "hub.log").string()).output;
    }

    const std::string &camera, &library, &wire;
};

// One run of the camera program in its namespace.
std::unique_ptr<CameraProgram> startCamera(const FaultNet& net, unsigned run, unsigned frames, double fps,
                                           uint32_t payload) {
    return std::make_unique<CameraProgram>(
        net, "cam",
        std::string(FAULT_CAMERA) + " " + cameraAddress + " " + libraryAddress + " " + std::to_string(dataPort) +
            " " + std::to_string(tcpPort) + " " + std::to_string(udpPort) + " " + std::to_string(run) + " " +
            std::to_string(frames) + " " + std::to_string(fps) + " " + std::to_string(payload),
        "camera-" + std::to_string(run) + ".fifo");
}

// The numbered burst the camera sends before its frames; how often a number
// arrives after a greater one shows whether the wire reorders.
class Probe {
public:
    Probe() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(dataPort + 1);
        inet_pton(AF_INET, libraryAddress, &a.sin_addr);
        timeval t{0, 300000};
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
              setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0;
    }
    ~Probe() {
        if (fd_ >= 0) close(fd_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    bool ok() const { return ok_; }

    // Reads the burst (until it has all of it or 2 s pass without a datagram).
    void read(uint32_t& received, uint32_t& inversions) {
        received = inversions = 0;
        int last = -1, quiet = 0;
        while (received < probeCount && quiet < 7) {
            uint8_t b[16];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n != 2) {
                ++quiet;
                continue;
            }
            quiet = 0;
            const int v = b[0] << 8 | b[1];
            if (v < last) ++inversions;
            last = v;
            ++received;
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Reads the camera's register block in a loop (one to three registers at a
// time, starting anywhere in it) for as long as it lives. A read that
// succeeds must hold exactly what the camera holds.
class RegisterReader {
public:
    explicit RegisterReader(VYO_Handle h)
        : thread_([this, h] {
              for (uint32_t i = 0; !stop_.load(); ++i) {
                  const uint32_t first = firstRegister + (i * 7u) % (registerCount - 2);
                  uint32_t count = 1 + i % 3, asked = count;
                  uint32_t values[3] = {0xDEAD, 0xDEAD, 0xDEAD};
                  const auto start = Clock::now();
                  const VYO_Status s = VYOreadRegister(h, first, values, &count);
                  const auto took = Clock::now() - start;
                  // (The count may say fewer came than asked; those must be right.)
                  if (s != VYO_StatusOk || count == 0) {
                      ++failed_;
                      continue;
                  }
                  bool right = count <= asked;
                  for (uint32_t j = 0; j < count && j < 3; ++j) right = right && values[j] == registerValue(static_cast<uint16_t>(first + j));
                  std::lock_guard lock(mutex_);
                  if (!right) {
                      ++wrong_;
                      if (firstWrong_.empty()) {
                          char text[160];
                          std::snprintf(text, sizeof text, "read of %u at 0x%04X gave %u values 0x%04X 0x%04X 0x%04X",
                                        asked, first, count, values[0], values[1], values[2]);
                          firstWrong_ = text;
                      }
                  } else {
                      ++right_;
                      lastRight_ = Clock::now();
                      if (took < fastest_) fastest_ = took;
                  }
              }
          }) {}
    ~RegisterReader() { stop(); }
    RegisterReader(const RegisterReader&) = delete;
    RegisterReader& operator=(const RegisterReader&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    struct Result {
        uint64_t right, wrong, failed;
        std::string firstWrong;
        Clock::time_point lastRight;
        Clock::duration fastest;
    };
    Result result() {
        std::lock_guard lock(mutex_);
        return {right_, wrong_, failed_.load(), firstWrong_, lastRight_, fastest_};
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> failed_{0};
    std::mutex mutex_;
    uint64_t right_ = 0, wrong_ = 0;
    std::string firstWrong_;
    Clock::time_point lastRight_{};
    Clock::duration fastest_ = Clock::duration::max();
    std::thread thread_;
};

// Takes every frame from the queue as it comes and checks it bit for bit
// against the scene of the run it says it belongs to (by its resolution).
class FrameChecker {
public:
    explicit FrameChecker(VYO_Handle h)
        : thread_([this, h] {
              while (!stop_.load()) {
                  VYO_Frame* raw = nullptr;
                  if (VYOgetFrame(h, &raw, 100) != VYO_StatusOk) continue;
                  FramePtr f(raw);
                  const unsigned run = f->channelCount > 0 && f->channels[0]->xRes == 120 ? 2 : 1;
                  expectSceneFrame(*f, geometryOfRun(run), 0);
                  std::lock_guard lock(mutex_);
                  ++taken_;
                  if (!delivered_[run - 1].insert(static_cast<uint16_t>(f->frameCounter)).second) ++twice_;
              }
          }) {}
    ~FrameChecker() { stop(); }
    FrameChecker(const FrameChecker&) = delete;
    FrameChecker& operator=(const FrameChecker&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    uint64_t twice() {
        std::lock_guard lock(mutex_);
        return twice_;
    }
    std::set<uint16_t> of(unsigned run) {
        std::lock_guard lock(mutex_);
        return delivered_[run - 1];
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    uint64_t taken_ = 0, twice_ = 0;
    std::set<uint16_t> delivered_[2];
    std::thread thread_;
};

std::string missing(const std::set<uint16_t>& all, const std::set<uint16_t>& got) {
    std::string out;
    for (uint16_t n : all)
        if (got.count(n) == 0) out += " " + std::to_string(n);
    return out;
}

enum class Event { none, freeze, cut, cutAndClose, kill, killAndRestart };

struct FaultCase {
    const char* name;
    const char* wire;       // options of the filter program between the two bridges
    int lossPerMille;       // of the camera's data datagrams (ten times as much of its control packets)
    Event event;            // what happens mid-stream
    bool udpControl;        // else TCP
    bool allFrames;         // nothing is lost: every frame sent is delivered, once
    bool crcFailures;       // the wire damages bits: CRC mismatches must show
    bool repeats;           // the wire duplicates: repeated datagrams must show
    bool reorders;          // the wire reorders: the probe must show it
    int minRoundTripMs;     // the wire delays: no read answered faster
};

std::ostream& operator<<(std::ostream& o, const FaultCase& k) { return o << k.name; }

class FaultNetwork : public ::testing::TestWithParam<FaultCase> {};

// Waits for the statistics to satisfy `done`, polling.
template <class Done>
VYO_StreamStatistics waitFor(VYO_Handle h, Done done, std::chrono::seconds bound = 30s) {
    const auto deadline = Clock::now() + bound;
    VYO_StreamStatistics st = statisticsOf(h);
    while (!done(st) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        st = statisticsOf(h);
    }
    return st;
}

TEST_P(FaultNetwork, FramesExactRegistersRightCloseBounded) {
    const FaultCase& k = GetParam();
    const std::string c = cameraAddress, data = std::to_string(dataPort);
    std::string drops;
    if (k.lossPerMille > 0) {
        // A frame has 117 datagrams: a few per mille lose a share of the frames.
        const std::string share = " numgen random mod 1000 < " + std::to_string(k.lossPerMille);
        const std::string controlShare = " numgen random mod 100 < " + std::to_string(k.lossPerMille);
        // The stray packet before the frames and the last two frames of a run
        // are never dropped: the first is counted as one given-up frame, the
        // others flush what the receiver still holds.
        drops += "    ip saddr " + c + " udp dport " + data + " @th,80,16 < " + std::to_string(flushCounter - 1) + share +
                 " counter name dropped drop\n";
        drops += "    ip saddr " + c + " udp dport != " + data + controlShare + " counter name otherDropped drop\n";
        drops += "    ip saddr " + c + " ip protocol tcp" + controlShare + " counter name otherDropped drop\n";
    }
    if (k.event == Event::killAndRestart) {
        // The first run's frame 30 loses its datagram 1, nothing else is lost.
        drops += "    ip saddr " + c + " udp dport " + data +
                 " @th,224,8 == 1 @th,80,16 == 30 @th,96,16 == 1 counter name dropped drop\n";
    }
    FaultNet net(k.wire, drops);
    if (!net.failure.empty()) FAIL() << net.failure;
    if (!net.ready()) GTEST_SKIP() << net.reason;

    constexpr unsigned frames = 100;
    constexpr double fps = 25;
    constexpr uint32_t payload = 1400; // one datagram one Ethernet frame: the wire's faults hit datagrams whole
    auto camera = startCamera(net, 1, frames, fps, payload);
    ASSERT_GT(camera->pid, 0) << camera->problem;

    VYO_Handle h = nullptr;
    std::unique_ptr<Probe> probe;
    {
        InNamespace inside(net.library);
        ASSERT_TRUE(inside.entered());
        probe = std::make_unique<Probe>();
        ASSERT_TRUE(probe->ok());
        VYO_Config cfg;
        VYOinitConfig(&cfg);
        if (k.udpControl) sim::net::useUdpControl(cfg, udpPort, libraryIp, replyPort, cameraIp);
        else sim::net::useTcpControl(cfg, tcpPort, cameraIp);
        sim::net::useDataStream(cfg, libraryIp, dataPort);
        cfg.frameQueueLength = 64;
        cfg.frameQueueMode = VYO_QueueModeDiscardNewest;
        ASSERT_EQ(VYOopen(&cfg, &h), VYO_StatusOk);
    }
    // Closed (and timed) on every way out of the case.
    struct Closer {
        VYO_Handle& h;
        ~Closer() {
            if (h == nullptr) return;
            const auto start = Clock::now();
            EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
            const auto took = Clock::now() - start;
            EXPECT_LT(took, closeBound);
            std::printf("VYOclose took %lld ms\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        }
    } closer{h};
    const auto connected = Clock::now() + 20s;
    while (!VYOisConnected(h) && Clock::now() < connected) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(VYOisConnected(h));

    FrameChecker checker(h);
    RegisterReader reader(h);
    ASSERT_TRUE(camera->go());
    uint32_t probes = 0, inversions = 0;
    probe->read(probes, inversions);

    const auto reached = [h](uint64_t counter) {
        return waitFor(h, [counter](const VYO_StreamStatistics& s) {
                   return s.lastFrameCounter >= counter && s.lastFrameCounter < flushCounter;
               }).lastFrameCounter >= counter;
    };
    uint64_t datagramsSent = 0, framesSent = 0;
    bool streamEnded = true;
    Clock::time_point healed{};
    switch (k.event) {
    case Event::none: break;
    case Event::freeze:
        ASSERT_TRUE(reached(20));
        camera->signal(SIGSTOP);
        // Longer than a control transaction's time-out: the answers to the
        // requests that arrived meanwhile all come late.
        std::this_thread::sleep_for(3s);
        camera->signal(SIGCONT);
        break;
    case Event::cut:
    case Event::cutAndClose:
        ASSERT_TRUE(reached(20));
        ASSERT_TRUE(net.cut(true)) << net.failure;
        std::this_thread::sleep_for(3s);
        if (k.event == Event::cutAndClose) {
            streamEnded = false;
            break;
        }
        ASSERT_TRUE(net.cut(false));
        healed = Clock::now();
        break;
    case Event::kill:
    case Event::killAndRestart:
        ASSERT_TRUE(reached(40));
        camera->signal(SIGKILL);
        camera.reset();
        if (k.event == Event::kill) {
            streamEnded = false;
            break;
        }
        camera = startCamera(net, 2, frames, fps, payload);
        ASSERT_GT(camera->pid, 0) << camera->problem;
        healed = Clock::now();
        ASSERT_TRUE(camera->go());
        break;
    }
    if (streamEnded) {
        ASSERT_TRUE(camera->sent(datagramsSent, framesSent)) << camera->problem;
        if (k.event == Event::cut) {
            // The link is back: the control channel works again.
            const auto deadline = Clock::now() + 20s;
            while (reader.result().lastRight < healed && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
            EXPECT_GT(reader.result().lastRight, healed) << "no register read succeeded after the link came back";
        }
    }
    reader.stop();

    // Until every datagram that reached the library's namespace is accounted
    // for, and nothing more comes in.
    // Bit errors also hit the control channel's datagrams, which the stack
    // counts among its errors too: there the errors only bound the count.
    const auto accounted = [&k](uint64_t taken, uint64_t errors, uint64_t arrived) {
        return k.crcFailures ? taken <= arrived && arrived <= taken + errors : taken + errors == arrived;
    };
    uint64_t seen = 0, dropped = 0, inErrors = 0;
    VYO_StreamStatistics st{};
    const auto settled = Clock::now() + 30s;
    for (uint64_t before = UINT64_MAX; Clock::now() < settled;) {
        seen = net.counter("seen");
        dropped = net.counter("dropped");
        inErrors = net.udpInErrors();
        ASSERT_NE(seen, UINT64_MAX);
        ASSERT_NE(dropped, UINT64_MAX);
        ASSERT_NE(inErrors, UINT64_MAX);
        st = statisticsOf(h);
        if (seen == before && accounted(st.datagramsReceived + dropped, inErrors, seen)) break;
        before = seen;
        std::this_thread::sleep_for(300ms);
    }
    // The frames in the queue are taken before the counts are compared.
    const auto drained = Clock::now() + 10s;
    while (checker.taken() < statisticsOf(h).framesDelivered && Clock::now() < drained)
        std::this_thread::sleep_for(10ms);
    checker.stop();
    st = statisticsOf(h);

    EXPECT_TRUE(accounted(st.datagramsReceived + dropped, inErrors, seen))
        << seen << " arrived: received " << st.datagramsReceived << ", dropped " << dropped << ", lost in the stack "
        << inErrors;
    EXPECT_EQ(checker.taken(), st.framesDelivered);
    EXPECT_EQ(checker.twice(), 0u) << "a frame delivered twice";
    EXPECT_EQ(st.framesDecodeFailed, 0u);
    EXPECT_EQ(st.framesQueueDropped, 0u);
    if (!k.crcFailures) {
        for (uint64_t v : {st.datagramsCrcFailed, st.datagramsLengthMismatch, st.datagramsTooLarge,
                           st.datagramsForeign, st.datagramsOutOfRange})
            EXPECT_EQ(v, 0u);
    }
    // (A restarted camera's packets may meet what the receiver kept of the
    // first run's frames with the same counters.)
    if (!k.repeats && k.event != Event::killAndRestart) {
        EXPECT_EQ(st.datagramsRepeated, 0u);
    }

    // The wire did what the case says: the suite cannot pass for want of faults.
    if (k.crcFailures) {
        EXPECT_GT(st.datagramsCrcFailed, 0u) << "no bit error reached the library";
    }
    if (k.repeats) {
        EXPECT_GT(st.datagramsRepeated, 0u) << "no datagram came twice";
        EXPECT_GT(seen, datagramsSent);
    }
    if (k.reorders) {
        EXPECT_EQ(probes, probeCount);
        EXPECT_GT(inversions, 0u) << "the wire reordered nothing";
    }
    const RegisterReader::Result reads = reader.result();
    if (k.minRoundTripMs > 0) {
        EXPECT_GE(reads.fastest, std::chrono::milliseconds(k.minRoundTripMs)) << "the wire delays nothing";
    }
    if (k.lossPerMille > 0) {
        EXPECT_GT(dropped, 0u);
        EXPECT_GT(net.counter("otherDropped"), 0u);
    }

    // Never a register value the camera does not hold.
    EXPECT_EQ(reads.wrong, 0u) << reads.firstWrong << " (" << reads.right << " right, " << reads.failed
                               << " failed)";
    EXPECT_GT(reads.right, 0u);

    const std::set<uint16_t> first = checker.of(1), second = checker.of(2);
    std::set<uint16_t> all;
    for (unsigned n = 1; n <= frames; ++n) all.insert(static_cast<uint16_t>(n));
    all.insert(flushCounter);
    all.insert(flushCounter + 1);
    // Whether everything the camera sent reached the library's namespace (a
    // wire that only delays, or that loses only what nftables counts). Under
    // heavy load the wire's programs can lose a datagram of their own; that
    // is no fault of the library, but it weakens what can be checked: the
    // frames that lost it, and the last two that flush the receiver.
    // With duplication on the wire, every datagram came when the copies the
    // receiver told apart account for all that came beyond what was sent.
    const uint64_t originals = k.repeats ? st.datagramsReceived - st.datagramsRepeated : seen;
    const bool wireWhole = !k.crcFailures && streamEnded && k.event != Event::killAndRestart &&
                           k.event != Event::cut && originals == datagramsSent;
    if (streamEnded && k.event != Event::killAndRestart && k.event != Event::cut && !k.crcFailures && !wireWhole)
        std::printf("the wire lost %lld of %llu datagrams by itself:\n%s\n",
                    static_cast<long long>(datagramsSent) - static_cast<long long>(originals),
                    static_cast<unsigned long long>(datagramsSent), net.linkStatistics().c_str());
    if (wireWhole) {
        // Every frame that lost a datagram was given up, every other one delivered.
        EXPECT_EQ(st.framesDelivered + st.framesIncomplete, framesSent + strayFrames);
        if (k.allFrames) {
            EXPECT_TRUE(first == all) << first.size() << " of the " << all.size() << " frames delivered, missing:"
                                      << missing(all, first);
            EXPECT_EQ(st.framesIncomplete, strayFrames);
        }
    } else if (streamEnded && k.event != Event::killAndRestart && k.event != Event::cut) {
        EXPECT_LE(st.framesDelivered + st.framesIncomplete, framesSent + strayFrames);
        EXPECT_GT(st.framesDelivered, framesSent / 2);
    }
    if (k.lossPerMille > 0) {
        EXPECT_GT(st.framesIncomplete, strayFrames);
    }
    if (k.event == Event::killAndRestart) {
        // The first run's frame 30 never completes; the second run comes whole.
        EXPECT_EQ(first.count(30), 0u);
        EXPECT_GE(st.framesIncomplete, 1u + strayFrames);
        if (net.counter("seenSecond") == datagramsSent) {
            EXPECT_TRUE(second == all) << second.size() << " of the second run's " << all.size()
                                       << " frames delivered, missing:" << missing(all, second);
        } else {
            std::printf("the wire lost %lld of the second run's %llu datagrams by itself:\n%s\n",
                        static_cast<long long>(datagramsSent) - static_cast<long long>(net.counter("seenSecond")),
                        static_cast<unsigned long long>(datagramsSent), net.linkStatistics().c_str());
            EXPECT_GT(second.size(), all.size() / 2);
        }
    }
    if (k.event == Event::cut || k.event == Event::killAndRestart) {
        EXPECT_EQ(st.lastFrameCounter, flushCounter + 1u) << "the stream did not come back";
    }
}

// Frames of 117 datagrams at 25 frames/s. The loss cases also drop the camera's
// control packets, so control requests and answers go missing too.
INSTANTIATE_TEST_SUITE_P(
    Wire, FaultNetwork,
    ::testing::Values(
        //        name                  wire options     loss event              udp    all    crc    rep    reord  rtt
        FaultCase{"BitErrors", "-n 1", 0, Event::none, false, false, true, false, false, 0},
        FaultCase{"BitErrorsUdpControl", "-n 1", 0, Event::none, true, false, true, false, false, 0},
        FaultCase{"Duplication", "-D 4", 0, Event::none, false, true, false, true, false, 0},
        FaultCase{"JitterReorders", "-d 5+3 -N", 0, Event::none, true, true, false, false, true, 2},
        FaultCase{"LongDelay", "-d 400", 0, Event::none, false, true, false, false, false, 750},
        FaultCase{"LossTcpControl", "", 3, Event::none, false, false, false, false, false, 0},
        FaultCase{"LossUdpControl", "", 3, Event::none, true, false, false, false, false, 0},
        FaultCase{"PartitionHeals", "", 0, Event::cut, false, false, false, false, false, 0},
        FaultCase{"ClosedDuringPartition", "", 0, Event::cutAndClose, false, false, false, false, false, 0},
        FaultCase{"FrozenCameraUdpControl", "", 0, Event::freeze, true, true, false, false, false, 0},
        FaultCase{"FrozenCameraTcpControl", "", 0, Event::freeze, false, true, false, false, false, 0},
        FaultCase{"KilledCamera", "", 0, Event::kill, false, false, false, false, false, 0},
        FaultCase{"RestartAfterOneLostDatagram", "", 0, Event::killAndRestart, false, false, false, false, false, 0}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vyo::test

#else

TEST(FaultNetwork, LinuxOnly) { GTEST_SKIP() << "network namespaces, nftables and the wire programs exist on Linux only"; }

#endif
