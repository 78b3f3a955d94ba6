// The frame stream over a real network path: the simulated camera runs in a
// network namespace of its own, the library in a second one, joined by a
// veth pair whose addresses exist only inside the two; nftables drops a
// share of the camera's datagrams (or of their first fragments) on the way.
// The library's counters must account for every datagram, and every frame
// it delivers must be bit-exact. Needs root and network namespaces; skips with the reason
// otherwise. Everything the suite makes goes with its two namespaces.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "stream_fixture.h"
#include "tests/common/stream_statistics_of.h"

namespace vyo::test {
namespace {

struct Shell {
    int status;
    std::string output;
};

Shell sh(const std::string& command) {
    Shell r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) r.output += buffer;
    r.status = pclose(p);
    return r;
}

constexpr const char* cameraAddress = "10.212.0.1";
constexpr const char* libraryAddress = "10.212.0.2";
constexpr uint8_t cameraIp[4] = {10, 212, 0, 1};
constexpr uint8_t libraryIp[4] = {10, 212, 0, 2};
constexpr uint8_t groupIp[4] = {224, 1, 212, 1};
constexpr const char* groupAddress = "224.1.212.1";
constexpr uint16_t dataPort = 50212;
constexpr int lossPercent = 3;
constexpr uint16_t flushCounter = 60000; // the camera's last two frames: never dropped

// Two namespaces, a veth pair between them and the drop rule in the
// library's. The rule sits on the input hook: it sees each datagram whole
// (reassembled from its fragments) and the camera learns nothing of the
// loss, as on a network (dropped on the way out, the camera's send would
// fail and the simulator send it again). Removed, with everything in
// them, on destruction.
class NamespacePair {
public:
    NamespacePair(int mtu, bool fragmentLoss) {
        const std::string id = std::to_string(getpid());
        camera = "vyo-cam-" + id;
        library = "vyo-lib-" + id;
        const std::string vc = "vyc" + id, vl = "vyl" + id;
        if (geteuid() != 0) {
            reason = "needs root to make network namespaces";
            return;
        }
        const std::string m = std::to_string(mtu);
        const std::string steps[] = {
            "ip netns add " + camera,
            "ip netns add " + library,
            // Made inside the camera's namespace, the peer moved straight to the
            // library's: the link never exists in the machine's own.
            "ip -n " + camera + " link add " + vc + " mtu " + m + " type veth peer name " + vl + " mtu " + m +
                " netns " + library,
            "ip -n " + camera + " addr add " + cameraAddress + "/30 dev " + vc,
            "ip -n " + library + " addr add " + libraryAddress + "/30 dev " + vl,
            "ip -n " + camera + " link set lo up",
            "ip -n " + library + " link set lo up",
            "ip -n " + camera + " link set " + vc + " up",
            "ip -n " + library + " link set " + vl + " up",
            "ip -n " + camera + " route add 224.0.0.0/4 dev " + vc,
        };
        for (const std::string& step : steps) {
            const Shell r = sh(step);
            if (r.status != 0) {
                reason = "cannot make the namespaces (`" + step + "`: " + r.output + ")";
                return;
            }
        }
        // Either whole datagrams on the input hook, or (fragmentLoss) the first
        // fragment of a datagram as it enters the link, before reassembly:
        // the datagram is lost with it, exactly once.
        const std::string match = "udp dport " + std::to_string(dataPort) + " @th,80,16 < " +
                                  std::to_string(flushCounter) + " numgen random mod 100 < " +
                                  std::to_string(lossPercent) + " counter name \"dropped\" drop\n";
        const std::string rules =
            fragmentLoss ? "table netdev vyotest {\n"
                           "  counter dropped { }\n"
                           "  chain in {\n"
                           "    type filter hook ingress device \"" + vl + "\" priority 0; policy accept;\n"
                           "    ip frag-off & 0x1fff == 0 ip frag-off & 0x2000 != 0 " + match +
                           "  }\n"
                           "}\n"
                         : "table ip vyotest {\n"
                           "  counter dropped { }\n"
                           "  chain in {\n"
                           "    type filter hook input priority 0; policy accept;\n"
                           "    " + match +
                           "  }\n"
                           "}\n";
        family_ = fragmentLoss ? "netdev" : "ip";
        const Shell r = sh("printf '%s' '" + rules + "' | ip netns exec " + library + " nft -f -");
        if (r.status != 0) {
            reason = "cannot set the nftables rule (" + r.output + ")";
            return;
        }
        ready = true;
    }
    ~NamespacePair() {
        // Deleting a namespace removes its end of the veth pair (and so the
        // pair) and its nftables table.
        if (!camera.empty()) sh("ip netns del " + camera);
        if (!library.empty()) sh("ip netns del " + library);
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    uint64_t dropped() const {
        const Shell r = sh("ip netns exec " + library + " nft list counter " + family_ + " vyotest dropped");
        std::smatch m;
        if (r.status != 0 || !std::regex_search(r.output, m, std::regex("packets ([0-9]+)"))) return UINT64_MAX;
        return std::stoull(m[1]);
    }

    std::string camera, library;
    bool ready = false;
    std::string reason;

private:
    std::string family_;
};

// This thread in the library's namespace while it lives; threads it starts
// (the library's) stay there.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~InNamespace() {
        if (entered_) {
            EXPECT_EQ(setns(own_, CLONE_NEWNET), 0);
        }
        if (own_ >= 0) close(own_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int own_ = -1;
    bool entered_ = false;
};

// The camera program in its namespace, and the FIFO that starts its stream.
class CameraProcess {
public:
    CameraProcess(const NamespacePair& ns, const char* target, uint32_t payload, unsigned frames, double fps) {
        fifo_ = "/tmp/vyo-ns-" + std::to_string(getpid()) + ".fifo";
        unlink(fifo_.c_str());
        if (mkfifo(fifo_.c_str(), 0600) != 0) return;
        const std::string command = "ip netns exec " + ns.camera + " " NAMESPACE_CAMERA " " + cameraAddress + " " +
                                    target + " " + std::to_string(dataPort) + " " + std::to_string(payload) + " " +
                                    std::to_string(frames) + " " + std::to_string(fps) + " " + fifo_;
        out_ = popen(command.c_str(), "r");
    }
    ~CameraProcess() {
        // A camera still waiting for its FIFO to open finds it closed at once.
        if (writer_ < 0) writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer_ >= 0) close(writer_);
        if (out_ != nullptr) pclose(out_);
        unlink(fifo_.c_str());
    }
    CameraProcess(const CameraProcess&) = delete;
    CameraProcess& operator=(const CameraProcess&) = delete;

    std::string line() {
        char buffer[256];
        if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return "(no output)";
        return buffer;
    }
    bool go() {
        writer_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        return writer_ >= 0 && write(writer_, "go\n", 3) == 3;
    }

private:
    std::string fifo_;
    FILE* out_ = nullptr;
    int writer_ = -1;
};

struct Handle {
    VYO_Handle handle = nullptr;
    ~Handle() {
        if (handle != nullptr) {
            EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
        }
    }
};

struct PathCase {
    const char* name;
    int mtu;
    uint32_t payload;
    bool multicast;    // two handles on one group instead of one handle on unicast
    bool fragmentLoss; // first fragments dropped on the link instead of whole datagrams
};

class NamespaceStream : public ::testing::TestWithParam<PathCase> {};

TEST_P(NamespaceStream, CountersAccountForEveryDatagramAndFramesAreExact) {
    const PathCase& k = GetParam();
    NamespacePair ns(k.mtu, k.fragmentLoss);
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    constexpr unsigned frames = 40;
    CameraProcess camera(ns, k.multicast ? groupAddress : libraryAddress, k.payload, frames, 25.0);
    const std::string ready = camera.line();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ready, m, std::regex("^ready ([0-9]+)"))) << ready;
    const auto tcpPort = static_cast<uint16_t>(std::stoul(m[1]));

    Handle handles[2];
    const int handleCount = k.multicast ? 2 : 1;
    {
        InNamespace inside(ns.library);
        ASSERT_TRUE(inside.entered());
        for (int i = 0; i < handleCount; ++i) {
            VYO_Config c;
            VYOinitConfig(&c);
            sim::net::useTcpControl(c, tcpPort, cameraIp);
            sim::net::useDataStream(c, k.multicast ? groupIp : libraryIp, dataPort);
            c.frameQueueLength = 64;
            c.frameQueueMode = VYO_QueueModeDiscardNewest;
            ASSERT_EQ(VYOopen(&c, &handles[i].handle), VYO_StatusOk) << "handle " << i;
        }
    }
    // Wait for the data sockets (the connection monitor opens them).
    for (int i = 0; i < handleCount; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!VYOisConnected(handles[i].handle) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(VYOisConnected(handles[i].handle)) << "handle " << i;
    }
    ASSERT_TRUE(camera.go());
    const std::string sent = camera.line();
    ASSERT_TRUE(std::regex_search(sent, m, std::regex("^sent ([0-9]+) ([0-9]+)"))) << sent;
    const uint64_t datagramsSent = std::stoull(m[1]);
    const uint64_t framesSent = std::stoull(m[2]);
    const uint64_t dropped = ns.dropped();
    ASSERT_NE(dropped, UINT64_MAX);
    ASSERT_GT(dropped, 0u) << "the rule dropped nothing: the suite proves nothing";

    for (int i = 0; i < handleCount; ++i) {
        SCOPED_TRACE("handle " + std::to_string(i));
        VYO_Handle h = handles[i].handle;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        VYO_StreamStatistics st = statisticsOf(h);
        while ((st.datagramsReceived + dropped < datagramsSent || st.lastFrameCounter != flushCounter + 1u) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            st = statisticsOf(h);
        }
        EXPECT_EQ(st.datagramsReceived + dropped, datagramsSent);
        EXPECT_EQ(st.lastFrameCounter, flushCounter + 1u);
        // Every frame that lost a datagram was given up, every other one delivered.
        EXPECT_EQ(st.framesDelivered + st.framesIncomplete, framesSent);
        EXPECT_GT(st.framesIncomplete, 0u);
        for (uint64_t v : {st.framesDecodeFailed, st.framesQueueDropped, st.datagramsCrcFailed,
                           st.datagramsLengthMismatch, st.datagramsTooLarge, st.datagramsForeign,
                           st.datagramsRepeated, st.datagramsOutOfRange})
            EXPECT_EQ(v, 0u);
        uint64_t taken = 0;
        uint32_t last = 0;
        while (true) {
            VYO_Frame* raw = nullptr;
            if (VYOgetFrame(h, &raw, 1) != VYO_StatusOk) break;
            FramePtr f(raw);
            expectSceneFrame(*f, sim::net::SceneGeometry{}, 0);
            last = f->frameCounter;
            ++taken;
        }
        EXPECT_EQ(taken, st.framesDelivered);
        EXPECT_EQ(last, flushCounter + 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, NamespaceStream,
                         ::testing::Values(PathCase{"Mtu1500Fragmented", 1500, 8000, false, false},
                                           PathCase{"Mtu1500FirstFragmentsLost", 1500, 8000, false, true},
                                           PathCase{"Mtu9000Jumbo", 9000, 8000, false, false},
                                           PathCase{"MulticastTwoHandles", 1500, 8000, true, false}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vyo::test

#else

TEST(NamespaceStream, LinuxOnly) { GTEST_SKIP() << "network namespaces and nftables exist on Linux only"; }

#endif
