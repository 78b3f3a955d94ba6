// Allocation failure inside the library's own threads. This program replaces
// the global operator new so that, while `failing` is set, allocations on the
// thread with the victim's name fail. An exception escaping a library thread
// would end the whole process; the handle must instead carry on once memory
// is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "sim/netcam/netcam_sim.h"
#include "support/os_process.h"
#include "sim/netcam/sim_connect.h"
#include "vyo/vyo.h"
#include "tests/common/eventually.h"

namespace {

std::atomic<bool> failing{false};
std::atomic<int> failures{0};
constexpr const char* victim = "vyo-net-monitor";

bool onVictimThread() {
    char name[16] = {};
    return vyo::os::thisThreadName(name, sizeof name) && std::strcmp(name, victim) == 0;
}

} // namespace

void* operator new(std::size_t size) {
    if (failing.load() && onVictimThread()) {
        failures.fetch_add(1);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
// Out of line, so the compiler does not see free() meet a new-expression.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

using vyo::test::eventually;

TEST(OutOfMemory, ConnectionMonitorOutlivesFailedAllocationsAndKeepsTheConnection) {
    vyo::sim::net::NetCamSim cam(vyo::sim::net::NetCamOptions{});
    cam.start();
    VYO_Config c;
    VYOinitConfig(&c);
    vyo::sim::net::useTcpControl(c, cam.tcpControlPort());
    VYO_Handle h = nullptr;
    ASSERT_EQ(VYOopen(&c, &h), VYO_StatusOk);
    // Keep-alives every 50 ms: each one builds a message on the monitor thread.
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(h, 0.05f), VYO_StatusOk);

    failing = true;
    const bool failed = eventually([] { return failures.load() >= 5; });
    failing = false;
    ASSERT_TRUE(failed) << "the monitor thread made no allocation to fail";

    // Memory is back: keep-alives reach the camera again and calls work.
    cam.clearRequests();
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : cam.requests())
            if (r.command == 254) return true;
        return false;
    })) << "no keep-alive after the allocation failures";
    uint32_t value = 0;
    EXPECT_EQ(VYOreadRegister(h, 0x0001, &value, nullptr), VYO_StatusOk);
    EXPECT_TRUE(VYOisConnected(h));
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
}

// A probe that could not even build its message was not answered: the open
// must not count the channel as standing.
TEST(OutOfMemory, ProbeThatCouldNotBeSentLeavesTheChannelUnconnected) {
    vyo::sim::net::NetCamSim cam(vyo::sim::net::NetCamOptions{});
    cam.start();
    cam.setTcpMute(true);
    VYO_Config c;
    VYOinitConfig(&c);
    vyo::sim::net::useTcpControl(c, cam.tcpControlPort());
    VYO_Handle h = nullptr;
    failures = 0;
    failing = true;
    const VYO_Status st = VYOopen(&c, &h);
    failing = false;
    EXPECT_GT(failures.load(), 0);
    EXPECT_EQ(st, VYO_StatusDeviceUnreachable);
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) VYOclose(&h);
}

} // namespace
