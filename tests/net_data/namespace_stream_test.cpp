// The frame stream over a real network path: the simulated camera runs in a
// network namespace of its own, the library in a second one, joined by a
// veth pair whose addresses exist only inside the two; nftables drops a
// share of the camera's datagrams (or of their first fragments) on the way.
// The library's counters must account for every datagram, and every frame
// it delivers must be bit-exact. Needs root and network namespaces; skips with the reason
// otherwise. Everything the suite makes goes with its two namespaces and its
// folder, and what a killed earlier run left goes when the next one starts.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <string>
#include <thread>

#include "tests/support/net_namespaces.h"
#include "stream_fixture.h"
#include "tests/common/stream_statistics_of.h"

namespace vyo::test {
namespace {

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
    NamespacePair(int mtu, bool fragmentLoss) : net_("vyn-", NAMESPACE_WORK_DIR, {"cam", "lib"}) {
        if (!net_.ready()) return;
        const std::string m = "mtu " + std::to_string(mtu);
        const std::string c = "ip -n " + net_.name("cam") + " ", l = "ip -n " + net_.name("lib") + " ";
        if (!net_.run({
                net_.veth("cam", "vc", "lib", "vl", m, m),
                c + "addr add " + cameraAddress + "/30 dev vc",
                l + "addr add " + libraryAddress + "/30 dev vl",
                c + "link set lo up",
                l + "link set lo up",
                c + "link set vc up",
                l + "link set vl up",
                c + "route add 224.0.0.0/4 dev vc",
            }))
            return;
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
                           "    type filter hook ingress device \"vl\" priority 0; policy accept;\n"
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
        table_ = fragmentLoss ? "netdev vyotest" : "ip vyotest";
        net_.nft("lib", rules);
    }

    uint64_t dropped() const { return net_.nftCounter("lib", table_, "dropped"); }
    const NetworkNamespaces& net() const { return net_; }
    const std::string& library() const { return net_.name("lib"); }

private:
    NetworkNamespaces net_;
    std::string table_;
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
    if (!ns.net().failure.empty()) FAIL() << ns.net().failure;
    if (!ns.net().ready()) GTEST_SKIP() << ns.net().reason;
    constexpr unsigned frames = 40;
    CameraProgram camera(ns.net(), "cam",
                         std::string(NAMESPACE_CAMERA) + " " + cameraAddress + " " +
                             (k.multicast ? groupAddress : libraryAddress) + " " + std::to_string(dataPort) + " " +
                             std::to_string(k.payload) + " " + std::to_string(frames) + " 25",
                         "camera.fifo");
    ASSERT_GT(camera.pid, 0) << camera.problem;
    const auto tcpPort = static_cast<uint16_t>(std::stoul(camera.readyFields));

    Handle handles[2];
    const int handleCount = k.multicast ? 2 : 1;
    {
        InNamespace inside(ns.library());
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
    uint64_t datagramsSent = 0, framesSent = 0;
    ASSERT_TRUE(camera.sent(datagramsSent, framesSent)) << camera.problem;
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
