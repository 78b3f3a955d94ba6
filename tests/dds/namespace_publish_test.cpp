// vyo publish across a real network path: the tool and its simulated camera
// in one network namespace, the C test subscriber in a second, joined by a
// veth pair with multicast on the link (DDS discovery as between two hosts).
// Needs root and network namespaces; skips with the reason otherwise. Both
// namespaces, and with them the link, go when the test ends, also on failure;
// what a killed run left goes when the next one starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_namespaces.h"

extern char** environ;

namespace {

int sh(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces on one /24 with a multicast route on each end.
class NamespacePair {
public:
    NamespacePair()
        : net_("vyd-", VYO_DDS_WORK_DIR, {"pub", "sub"}), publisher(net_.name("pub")), subscriber(net_.name("sub")) {
        const std::string p = "ip -n " + publisher + " ", s = "ip -n " + subscriber + " ";
        ready = net_.ready() && net_.run({
                                    net_.veth("pub", "vp", "sub", "vs"),
                                    p + "addr add 10.214.0.1/24 dev vp",
                                    s + "addr add 10.214.0.2/24 dev vs",
                                    p + "link set lo up",
                                    s + "link set lo up",
                                    p + "link set vp up",
                                    s + "link set vs up",
                                    p + "route add 224.0.0.0/4 dev vp",
                                    s + "route add 224.0.0.0/4 dev vs",
                                });
        reason = net_.reason + net_.failure;
    }
    vyo::test::NetworkNamespaces& net() { return net_; }

private:
    vyo::test::NetworkNamespaces net_;

public:
    const std::string &publisher, &subscriber;
    std::string reason;
    bool ready = false;
};

// The roles of a hub and its members.
std::vector<std::string> hubAndMembers(int members) {
    std::vector<std::string> roles = {"hub"};
    for (int i = 0; i < members; ++i) roles.push_back("m" + std::to_string(i));
    return roles;
}

// Namespaces on one bridge (in a namespace of its own), as hosts on a switch:
// member i at 10.214.1.(i + 1). Multicast snooping is off, so discovery
// reaches every member without a querier on the link.
class BridgeNetwork {
public:
    explicit BridgeNetwork(int members) : net_("vyd-", VYO_DDS_WORK_DIR, hubAndMembers(members)) {
        const std::string hub = "ip -n " + net_.name("hub") + " ";
        std::vector<std::string> steps = {hub + "link add vyobr type bridge mcast_snooping 0", hub + "link set vyobr up"};
        for (int i = 0; i < members; ++i) {
            const std::string role = "m" + std::to_string(i), port = "vdh" + std::to_string(i);
            const std::string m = "ip -n " + net_.name(role) + " ";
            names.push_back(net_.name(role));
            for (const std::string& step :
                 {net_.veth(role, "vdm", "hub", port), hub + "link set " + port + " master vyobr up",
                  m + "addr add 10.214.1." + std::to_string(i + 1) + "/24 dev vdm", m + "link set lo up",
                  m + "link set vdm up", m + "route add 224.0.0.0/4 dev vdm"}) {
                steps.push_back(step);
            }
        }
        ready = net_.ready() && net_.run(steps);
        reason = net_.reason + net_.failure;
    }

private:
    vyo::test::NetworkNamespaces net_;

public:
    std::vector<std::string> names;
    std::string reason;
    bool ready = false;
};

// A program run inside a namespace (ip netns exec replaces itself with it,
// so a signal to this pid reaches the program), its output collected.
class Program {
public:
    Program(const std::string& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", ns});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        if (posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    void interrupt() const { signal(SIGINT); }
    void signal(int number) const {
        if (pid_ > 0 && !exited_) kill(pid_, number);
    }
    // The exit status, or -1 when the program has not ended within `limit`.
    int wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited_ && std::chrono::steady_clock::now() < deadline) {
            drain(50);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        drain(0);
        return exited_ ? status_ : -1;
    }
    const std::string& output() const { return output_; }
    // Collects output until `pattern` shows in it (true) or `limit` passes.
    bool waitForOutput(const std::regex& pattern, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!std::regex_search(output_, pattern) && std::chrono::steady_clock::now() < deadline) drain(50);
        return std::regex_search(output_, pattern);
    }

private:
    void drain(int ms) {
        pollfd p{out_, POLLIN, 0};
        char buffer[4096];
        while (out_ >= 0 && poll(&p, 1, ms) > 0) {
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(n));
            ms = 0;
        }
    }
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

// The publisher's closing line for its camera: every frame that arrived is
// published, dropped from its queue or refused by a full reliable writer.
struct Accounts {
    unsigned long published = 0, arrived = 0, dropped = 0, refused = 0;
};

bool accountsOf(const std::string& out, Accounts& a) {
    std::smatch m;
    if (!std::regex_search(out, m,
                           std::regex("published ([0-9]+) of ([0-9]+) frames \\(([0-9]+) dropped while the publisher "
                                      "was behind, ([0-9]+) refused by a full reliable writer"))) {
        return false;
    }
    a = {std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4])};
    return true;
}

struct PublishCase {
    const char* name;
    std::vector<std::string> camera; // connection options
    bool reliable;
    bool scene; // the simulated Ethernet camera's scene is checked too
};

void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class NamespacePublish : public ::testing::TestWithParam<PublishCase> {};

TEST_P(NamespacePublish, EveryTopicArrivesWholeInTheOtherNamespace) {
    const PublishCase& k = GetParam();
    NamespacePair ns;
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    constexpr int frames = 30;
    std::vector<std::string> sub = {VYO_DDS_TEST_SUBSCRIBER, "vyo_test", std::to_string(frames), "120",
                                    k.reliable ? "reliable" : "best-effort"};
    if (k.scene) sub.push_back("scene");
    Program subscriber(ns.subscriber, sub);
    ASSERT_TRUE(subscriber.started());

    std::vector<std::string> pub = {VYO_TOOL};
    pub.insert(pub.end(), k.camera.begin(), k.camera.end());
    for (const char* a : {"publish", "--namespace", "/vyo_test", "--domain", "0"}) pub.push_back(a);
    if (k.reliable) pub.push_back("--reliable");
    Program publisher(ns.publisher, pub);
    ASSERT_TRUE(publisher.started());

    const int got = subscriber.wait(std::chrono::seconds(150));
    EXPECT_EQ(got, 0) << subscriber.output();
    EXPECT_NE(subscriber.output().find("failures 0"), std::string::npos) << subscriber.output();

    // Ctrl-C ends the publisher cleanly, every frame that arrived accounted for.
    publisher.interrupt();
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 0) << publisher.output();
    const std::string out = publisher.output();
    Accounts a;
    ASSERT_TRUE(accountsOf(out, a)) << out;
    EXPECT_GE(a.published, static_cast<unsigned long>(frames));
    EXPECT_EQ(a.published + a.dropped + a.refused, a.arrived) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, NamespacePublish,
    ::testing::Values(PublishCase{"NetReliable", {"--sim", "net", "--frame-mode", "3"}, true, true},
                      PublishCase{"NetSensorData", {"--sim", "net", "--frame-mode", "3"}, false, true},
                      PublishCase{"UsbMode6Reliable", {"--sim", "usb", "--frame-mode", "6"}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlowCase {
    const char* name;
    bool reliable;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class NamespaceSlowSubscriber : public ::testing::TestWithParam<SlowCase> {};

// A subscriber that sleeps 100 ms after each cloud takes a few frames a
// second; the camera keeps its 25 frames a second all the same. A reliable
// writer waits for it, so there the publisher drops (and counts) frames.
TEST_P(NamespaceSlowSubscriber, LosesFramesButNeverSlowsTheCamera) {
    const SlowCase& k = GetParam();
    NamespacePair ns;
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    Program subscriber(ns.subscriber, {VYO_DDS_TEST_SUBSCRIBER, "vyo_test", "0", "6",
                                       k.reliable ? "reliable" : "best-effort", "scene", "slow"});
    std::vector<std::string> pub = {VYO_TOOL, "--sim", "net", "--frame-mode", "3", "publish", "--namespace", "vyo_test"};
    if (k.reliable) pub.push_back("--reliable");
    const auto start = std::chrono::steady_clock::now();
    Program publisher(ns.publisher, pub);
    ASSERT_TRUE(subscriber.started() && publisher.started());
    EXPECT_EQ(subscriber.wait(std::chrono::seconds(120)), 0) << subscriber.output();
    publisher.interrupt();
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 0) << publisher.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::smatch m;
    const std::string out = publisher.output(), sub = subscriber.output();
    Accounts a;
    ASSERT_TRUE(accountsOf(out, a)) << out;
    EXPECT_EQ(a.published + a.dropped + a.refused, a.arrived) << out;
    // 25 a second from the camera; a camera held up by the reader would give
    // at most 10 (one frame per 100 ms sleep). The margin is for loaded
    // machines and the sanitizers.
    EXPECT_GT(static_cast<double>(a.arrived) / seconds, 15) << out;
    ASSERT_TRUE(std::regex_search(sub, m, std::regex("points ([0-9]+) .*lost ([0-9]+)"))) << sub;
    const double taken = std::stod(m[1]), lost = std::stod(m[2]);
    EXPECT_GT(taken, 0) << sub;
    EXPECT_GT(lost, 0) << "the slow reader cannot have taken every frame: " << sub;
    EXPECT_LT(taken, static_cast<double>(a.published)) << sub << out;
}

INSTANTIATE_TEST_SUITE_P(Qos, NamespaceSlowSubscriber,
                         ::testing::Values(SlowCase{"BestEffort", false}, SlowCase{"Reliable", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reliable subscriber that stops altogether acknowledges nothing: the
// writers fill to their bound, the frames they refuse are counted (never as
// published), and the camera keeps its 25 frames a second.
TEST(NamespaceStalledSubscriber, FullWritersRefuseCountedFramesAndNeverSlowTheCamera) {
    NamespacePair ns;
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    Program subscriber(ns.subscriber, {VYO_DDS_TEST_SUBSCRIBER, "vyo_test", "0", "120", "reliable", "slow"});
    const auto start = std::chrono::steady_clock::now();
    Program publisher(ns.publisher, {VYO_TOOL, "--sim", "net", "--frame-mode", "3", "publish", "--namespace",
                                     "vyo_test", "--reliable"});
    ASSERT_TRUE(subscriber.started() && publisher.started());
    ASSERT_TRUE(publisher.waitForOutput(std::regex("subscribers depth 1 distance 1 amplitude 1 points 1"),
                                        std::chrono::seconds(60)))
        << publisher.output();
    subscriber.signal(SIGSTOP);
    const bool refused = publisher.waitForOutput(std::regex("refused [1-9]"), std::chrono::seconds(60));
    subscriber.signal(SIGCONT);
    publisher.interrupt();
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 0) << publisher.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string out = publisher.output();
    EXPECT_TRUE(refused) << out;
    Accounts a;
    ASSERT_TRUE(accountsOf(out, a)) << out;
    EXPECT_GT(a.refused, 0u) << out;
    EXPECT_EQ(a.published + a.dropped + a.refused, a.arrived) << out;
    EXPECT_GT(static_cast<double>(a.arrived) / seconds, 15) << out;
}

// A reliable subscriber behind a link that loses 5 % of the datagrams that
// reach it still gets every frame, in order (told by the scene's moving box).
TEST(NamespaceLoss, ReliableSubscriberGetsEveryFrameThroughLoss) {
    NamespacePair ns;
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    const std::string rules = "table ip vyoddsloss {\n"
                              "  chain in {\n"
                              "    type filter hook input priority 0; policy accept;\n"
                              "    meta l4proto udp numgen random mod 100 < 5 counter drop\n"
                              "  }\n"
                              "}\n";
    if (!ns.net().nft("sub", rules)) GTEST_SKIP() << "cannot set the nftables rule (nft missing?): " << ns.net().failure;
    constexpr int frames = 60;
    Program subscriber(ns.subscriber, {VYO_DDS_TEST_SUBSCRIBER, "vyo_test", std::to_string(frames), "120", "reliable",
                                       "scene"});
    Program publisher(ns.publisher, {VYO_TOOL, "--sim", "net", "--frame-mode", "3", "publish", "--namespace",
                                     "vyo_test", "--reliable"});
    ASSERT_TRUE(subscriber.started() && publisher.started());
    const int got = subscriber.wait(std::chrono::seconds(150));
    publisher.interrupt();
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 0) << publisher.output();
    // Frames the publisher never sent (dropped while it was behind, or lost
    // on the camera's own link before they arrived) are not DDS's to deliver;
    // every other frame must have come.
    std::smatch m;
    const std::string out = publisher.output(), sub = subscriber.output();
    Accounts a;
    ASSERT_TRUE(accountsOf(out, a)) << out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("; ([0-9]+) missed"))) << out;
    const unsigned long unsent = a.dropped + a.refused + std::stoul(m[1]);
    ASSERT_TRUE(std::regex_search(sub, m, std::regex("lost ([0-9]+) \\| failures ([0-9]+)"))) << sub;
    EXPECT_LE(std::stoul(m[1]), unsent) << sub << out;
    EXPECT_EQ(std::stoul(m[2]), 0u) << sub;
    if (unsent == 0) {
        EXPECT_EQ(got, 0) << sub;
    }
    // The rule did drop datagrams.
    FILE* p = popen(("ip netns exec " + ns.subscriber + " nft list table ip vyoddsloss").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listing;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) listing += buffer;
    pclose(p);
    ASSERT_TRUE(std::regex_search(listing, m, std::regex("packets ([0-9]+)"))) << listing;
    EXPECT_GT(std::stoul(m[1]), 0u) << listing;
}

// Four cameras published from four hosts, one subscriber on a fifth: every
// camera arrives whole under its own namespace.
TEST(NamespaceFanIn, OneSubscriberGetsFourPublishersEachUnderItsNamespace) {
    BridgeNetwork net(5);
    if (!net.ready) GTEST_SKIP() << net.reason;
    constexpr int frames = 30;
    Program subscriber(net.names[4], {VYO_DDS_TEST_SUBSCRIBER, "cam0,cam1,cam2,cam3", std::to_string(frames), "150",
                                      "reliable", "scene"});
    ASSERT_TRUE(subscriber.started());
    std::vector<std::unique_ptr<Program>> publishers;
    for (int i = 0; i < 4; ++i) {
        publishers.push_back(std::make_unique<Program>(
            net.names[i], std::vector<std::string>{VYO_TOOL, "--sim", "net", "--frame-mode", "3", "publish",
                                                   "--reliable", "--namespace", "cam" + std::to_string(i)}));
        ASSERT_TRUE(publishers.back()->started());
    }
    EXPECT_EQ(subscriber.wait(std::chrono::seconds(180)), 0) << subscriber.output();
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(subscriber.output().find("cam" + std::to_string(i) + ": depth"), std::string::npos);
        publishers[i]->interrupt();
        EXPECT_EQ(publishers[i]->wait(std::chrono::seconds(60)), 0) << publishers[i]->output();
    }
}

std::vector<float> floatsAfter(const std::string& path, const std::string& marker) {
    std::ifstream f(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t at = all.find(marker);
    if (at == std::string::npos) return {};
    std::vector<float> v((all.size() - at - marker.size()) / 4);
    std::memcpy(v.data(), all.data() + at + marker.size(), v.size() * 4);
    return v;
}

// A version 1.0 .npy file: magic, version, header length, header, body.
std::vector<float> npyFloats(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (all.size() < 10) return {};
    const std::size_t start = 10 + static_cast<uint8_t>(all[8]) + 256u * static_cast<uint8_t>(all[9]);
    if (start > all.size() || all.compare(start - 1, 1, "\n") != 0) return {};
    std::vector<float> v((all.size() - start) / 4);
    std::memcpy(v.data(), all.data() + start, v.size() * 4);
    return v;
}

TEST(NamespaceSubscribe, VyoSubscribeWritesOneWholeFrameFromTheOtherNamespace) {
    NamespacePair ns;
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    const std::filesystem::path out = std::filesystem::absolute("subscribe-out-" + std::to_string(getpid()));
    struct Remove {
        std::filesystem::path p;
        ~Remove() { std::filesystem::remove_all(p); }
    } remove{out};
    Program subscriber(ns.subscriber, {VYO_TOOL, "subscribe", "--reliable", "--seconds", "8", "--npy", "--pcd", "--out",
                                       out.string()});
    Program publisher(ns.publisher, {VYO_TOOL, "--sim", "net", "--frame-mode", "3", "publish", "--reliable"});
    ASSERT_TRUE(subscriber.started() && publisher.started());
    EXPECT_EQ(subscriber.wait(std::chrono::seconds(120)), 0) << subscriber.output();
    publisher.interrupt();
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 0) << publisher.output();

    const std::string text = subscriber.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("received depth ([0-9]+)"))) << text;
    EXPECT_GE(std::stoul(m[1]), 20u) << text;
    const std::vector<float> depth = npyFloats((out / "depth.npy").string());
    const std::vector<float> distance = npyFloats((out / "distance.npy").string());
    const std::vector<float> cloud = floatsAfter((out / "points.pcd").string(), "DATA binary\n");
    ASSERT_EQ(depth.size(), 160u * 120) << text;
    ASSERT_EQ(distance.size(), depth.size());
    ASSERT_EQ(cloud.size(), 4 * depth.size());
    std::size_t unmeasured = 0;
    for (std::size_t i = 0; i < depth.size(); ++i) {
        const float* p = &cloud[4 * i];
        ASSERT_EQ(std::memcmp(&depth[i], &p[2], 4), 0) << "pixel " << i << ": the files are of one frame";
        const double r = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
        // The scene's unlit and saturated pixels have no measurement: NaN in every file.
        if (std::isnan(r)) {
            ASSERT_TRUE(std::isnan(distance[i])) << "pixel " << i;
            ++unmeasured;
            continue;
        }
        ASSERT_NEAR(distance[i], r, 1e-6 * r) << "pixel " << i;
    }
    EXPECT_GT(unmeasured, 0u) << "the scene's pixels without a measurement came through as numbers";
    EXPECT_LT(unmeasured, depth.size() / 4);
}

// A recording of the simulated Q410 in frame mode 6, published with --play:
// what arrives in the other namespace is, bit for bit, what `vyo play --npy`
// writes for one of the recording's frames.
TEST(NamespacePlay, PublishedChannelsAreThoseOfTheRecording) {
    NamespacePair ns;
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    const std::filesystem::path work = std::filesystem::absolute("play-work-" + std::to_string(getpid()));
    struct Remove {
        std::filesystem::path p;
        ~Remove() { std::filesystem::remove_all(p); }
    } remove{work};
    std::filesystem::create_directories(work);
    const std::string rec = (work / "q410.vyo").string();
    ASSERT_EQ(sh(std::string(VYO_TOOL) + " --sim usb --frame-mode 6 record " + rec + " --seconds 1"), 0);
    ASSERT_EQ(sh(std::string(VYO_TOOL) + " play " + rec + " --npy --out " + (work / "play").string()), 0);

    Program subscriber(ns.subscriber, {VYO_TOOL, "subscribe", "--reliable", "--seconds", "6", "--npy", "--out",
                                       (work / "sub").string()});
    Program publisher(ns.publisher, {VYO_TOOL, "publish", "--play", rec, "--reliable"});
    ASSERT_TRUE(subscriber.started() && publisher.started());
    EXPECT_EQ(subscriber.wait(std::chrono::seconds(120)), 0) << subscriber.output();
    publisher.interrupt();
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 0) << publisher.output();

    const std::vector<float> depth = npyFloats((work / "sub" / "depth.npy").string());
    const std::vector<float> distance = npyFloats((work / "sub" / "distance.npy").string());
    const std::vector<float> amplitude = npyFloats((work / "sub" / "amplitude.npy").string());
    ASSERT_EQ(depth.size(), 160u * 120) << subscriber.output();
    int matches = 0;
    for (int k = 0;; ++k) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%04d.npy", k);
        const auto file = [&](const char* name) { return (work / "play" / (name + std::string(suffix))).string(); };
        if (!std::filesystem::exists(file("z"))) break;
        const std::vector<float> x = npyFloats(file("x")), y = npyFloats(file("y")), z = npyFloats(file("z"));
        const std::vector<float> a = npyFloats(file("amplitude"));
        ASSERT_EQ(z.size(), depth.size());
        if (std::memcmp(a.data(), amplitude.data(), 4 * a.size()) != 0) continue;
        bool same = true;
        for (std::size_t i = 0; i < z.size() && same; ++i) {
            const bool point = std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(z[i]) &&
                               !(x[i] == 0 && y[i] == 0 && z[i] == 0);
            same = point ? std::memcmp(&depth[i], &z[i], 4) == 0 : std::isnan(depth[i]);
            const double r = std::sqrt(double(x[i]) * x[i] + double(y[i]) * y[i] + double(z[i]) * z[i]);
            same = same && (point ? std::fabs(distance[i] - r) <= 1e-6 * r : std::isnan(distance[i]));
        }
        matches += same ? 1 : 0;
    }
    EXPECT_GE(matches, 1) << "no frame of the recording is the one received";
}

// vyo view --dds in the subscriber's namespace shows the camera published in
// the other: frames arrive, settings are refused, a save writes the frame.
TEST(NamespaceView, ViewerShowsACameraPublishedInTheOtherNamespace) {
    NamespacePair ns;
    if (!ns.ready) GTEST_SKIP() << ns.reason;
    const std::filesystem::path out = std::filesystem::absolute("view-out-" + std::to_string(getpid()));
    struct Remove {
        std::filesystem::path p;
        ~Remove() { std::filesystem::remove_all(p); }
    } remove{out};
    Program viewer(ns.subscriber, {VYO_TOOL, "view", "--dds", "vyo_test", "--port", "0", "--out", out.string()});
    Program publisher(ns.publisher, {VYO_TOOL, "--sim", "net", "--frame-mode", "3", "publish", "--namespace", "vyo_test"});
    ASSERT_TRUE(viewer.started() && publisher.started());
    const std::regex url("http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]+");
    ASSERT_TRUE(viewer.waitForOutput(url, std::chrono::seconds(60))) << viewer.output();
    std::smatch m;
    const std::string printed = viewer.output();
    std::regex_search(printed, m, url);
    Program check(ns.subscriber, {"/usr/bin/python3", VYO_VIEW_DDS_CHECK, m[0].str()});
    EXPECT_EQ(check.wait(std::chrono::seconds(150)), 0) << check.output();
    EXPECT_TRUE(std::filesystem::exists(out / "dds-points.ply"));
    viewer.interrupt();
    publisher.interrupt();
    EXPECT_EQ(viewer.wait(std::chrono::seconds(60)), 0) << viewer.output();
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 0) << publisher.output();
}

// A host whose only interface is down: DDS cannot start, one clear line and
// exit 1, before any camera is opened.
TEST(NamespaceNoNetwork, PublishWithoutAnInterfaceFailsClearly) {
    vyo::test::NetworkNamespaces net("vyd-", VYO_DDS_WORK_DIR, {"alone"});
    if (!net.ready()) GTEST_SKIP() << net.reason << net.failure;
    Program publisher(net.name("alone"), {VYO_TOOL, "--sim", "usb", "publish", "--seconds", "5"});
    ASSERT_TRUE(publisher.started());
    EXPECT_EQ(publisher.wait(std::chrono::seconds(60)), 1) << publisher.output();
    EXPECT_NE(publisher.output().find("vyo: cannot start DDS on domain 0"), std::string::npos) << publisher.output();
    EXPECT_NE(publisher.output().find("no usable network interface"), std::string::npos) << publisher.output();
    EXPECT_EQ(publisher.output().find("publishing"), std::string::npos) << publisher.output();
}

} // namespace
