// Keep-alives: started by the TCP connection, retried after a failure, none over UDP
// control until the application sets an interval.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "common/os_time.h"

namespace vyo::test {
namespace {

bool isKeepAlive(const vyo::sim::net::ControlRequest& r) { return r.command == 254; }

TEST_F(ConnectionTest, TcpConnectionStartsKeepAlivesEveryTwoSeconds) {
    const auto beforeOpen = std::chrono::steady_clock::now(); // the probe is answered after this
    open(Transport::tcp);
    EXPECT_EQ(fromHandle(handle)->keepAliveMsgInterval.load(), 2.0f);
    EXPECT_TRUE(VYOisConnected(handle));
    EXPECT_TRUE(VYOisRunning(handle));
    EXPECT_TRUE(EventLog::get().waitFor("TCP control: Connection established", 5s)); // the monitor reports after its unlock
    // Nothing else is sent, so the monitor's keep-alive must come by itself.
    auto k = cam.waitForRequest(isKeepAlive, 10s);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->raw.size(), 64u);
    EXPECT_GE(k->receivedAt - beforeOpen, 1990ms) << "not before the interval has passed";
    EXPECT_TRUE(EventLog::get().waitFor(".", 5s));
}

TEST_F(ConnectionTest, FailedKeepAliveIsRetriedAfterHalfASecond) {
    open(Transport::tcp);
    cam.injectFault({.kind = FaultKind::statusByte, .command = 254, .statusByte = 16});
    ASSERT_TRUE(EventLog::get().waitFor("Failed to send keep-alive-message  (-2)", 10s));
    const auto* i = fromHandle(handle);
    const int32_t dueIn = static_cast<int32_t>(i->keepAliveDueTime.load() - vyo::tickMs());
    EXPECT_LE(dueIn, 500);
    EXPECT_GT(dueIn, -2000);
    const size_t before = cam.countRequests(isKeepAlive);
    EXPECT_TRUE(eventually([&] { return cam.countRequests(isKeepAlive) > before; }));
}

TEST_F(ConnectionTest, UdpControlSendsNoKeepAlivesUntilAnIntervalIsSet) {
    open(Transport::udp);
    EXPECT_EQ(fromHandle(handle)->keepAliveMsgInterval.load(), 0.0f);
    EXPECT_EQ(fromHandle(handle)->tcpControlState.load(), ConnectionState::off);
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 0.2f), VYO_StatusOk);
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u); // an answered request starts the new period
    auto k = cam.waitForRequest(isKeepAlive, 10s);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->replyIpVersion, 4);
    EXPECT_EQ(k->replyPort, localUdpPort);
}

} // namespace
} // namespace vyo::test
