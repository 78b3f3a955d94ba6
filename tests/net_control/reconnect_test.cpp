// Lost and silent control channels are reopened by the connection monitor,
// and the data socket follows the handle's life.
#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace nettest {
namespace {

// closeNow and resetNow cut the connection between exchanges, resetInsteadOfAnswer cuts it in the
// middle of one, and resetThenProbeUnanswered also spoils the first attempt to reconnect.
enum class Drop { closeNow, resetNow, resetInsteadOfAnswer, resetThenProbeUnanswered };

class DroppedConnectionTest : public CameraTest, public testing::WithParamInterface<Drop> {};

TEST_P(DroppedConnectionTest, NextCallWorksAgainAfterReconnect) {
    open(Transport::tcp);
    ASSERT_EQ(cam.tcpConnectionCount(), 1u);
    // Set before the drop, so the last check can tell whether the interval outlives the socket it
    // was set on.
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 5.0f), VYO_StatusOk);
    uint32_t v = 0;
    switch (GetParam()) {
    case Drop::closeNow: cam.closeTcpConnections(false); break;
    case Drop::resetNow: cam.closeTcpConnections(true); break;
    case Drop::resetInsteadOfAnswer:
        // The fault is armed for command 3, the register read, so the reset hits the next call and
        // that call itself has to report the loss.
        cam.injectFault({.kind = FaultKind::resetTcp, .command = 3});
        EXPECT_EQ(VYOreadRegister(handle, reg::deviceType, &v, nullptr), VYO_StatusDeviceUnreachable);
        break;
    case Drop::resetThenProbeUnanswered:
        // The first reconnection's probe goes unanswered: the channel is
        // pending again before the reconnection that works.
        cam.setTcpMute(true);
        // The mute must already be on here; otherwise the new connection's probe could be answered
        // and the case would be no different from resetNow.
        cam.closeTcpConnections(true);
        VYOreadRegister(handle, reg::deviceType, &v, nullptr); // notices the reset
        // Unmuting before this event could let the first reconnection succeed, so the test waits
        // until that attempt is known to have failed.
        ASSERT_TRUE(EventLog::get().waitFor("TCP control: Connection FAILED", 15s));
        cam.setTcpMute(false);
        break;
    }
    // The first exchange after the drop may fail (a closed peer only after the
    // time-out); the monitor then reconnects and calls work again.
    ASSERT_TRUE(eventually([&] { return VYOreadRegister(handle, reg::deviceType, &v, nullptr) == VYO_StatusOk; }, 20s));
    EXPECT_EQ(v, 0x00A1u);
    // The original connection plus one reconnection makes two. With an unanswered probe the total
    // depends on the number of attempts, so it is not checked.
    if (GetParam() != Drop::resetThenProbeUnanswered) {
        EXPECT_EQ(cam.tcpConnectionCount(), 2u);
    }
    EXPECT_TRUE(EventLog::get().contains("TCP control: Connection lost!"));
    EXPECT_EQ(fromHandle(handle)->keepAliveMsgInterval.load(), 5.0f) << "a reconnection keeps the interval";
}

INSTANTIATE_TEST_SUITE_P(Drops, DroppedConnectionTest,
                         testing::Values(Drop::closeNow, Drop::resetNow, Drop::resetInsteadOfAnswer,
                                         Drop::resetThenProbeUnanswered),
                         [](const auto& p) {
                             return p.param == Drop::closeNow               ? "Close"
                                    : p.param == Drop::resetNow             ? "Reset"
                                    : p.param == Drop::resetInsteadOfAnswer ? "ResetInsteadOfAnswer"
                                                                            : "ResetThenProbeUnanswered";
                         });

TEST_F(ConnectionTest, CameraFallingSilentAndComingBackOverUdp) {
    open(Transport::udp);
    cam.setSilent(true);
    uint32_t v = 0;
    // UDP has no connection to lose: silence shows up as a receive time-out, and the same handle
    // must work again without being reopened.
    EXPECT_EQ(VYOreadRegister(handle, reg::deviceType, &v, nullptr), VYO_StatusDeviceUnreachable);
    EXPECT_TRUE(EventLog::get().contains("UDP control: Error in receive()"));
    cam.setSilent(false);
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u) << "a UDP time-out keeps the socket";
}

class DataChannelTest : public CameraTest, public testing::WithParamInterface<bool> {};

TEST_P(DataChannelTest, MonitorOpensAndClosesTheDataSocket) {
    const bool multicast = GetParam();
    // The configuration takes a pointer to these bytes, so they must stay alive until VYOopen has
    // read them.
    static const uint8_t group[4] = {224, 0, 1, 203};
    VYO_Config c = configFor(Transport::tcp);
    c.udpDataIpAddr = multicast ? group : loopbackIp;
    c.udpDataIpAddrLen = 4;
    c.udpDataPort = freeUdpPort();
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_TRUE(VYOisConnected(handle));
    // The state has to be connected as soon as VYOopen returns, while the event below gets up to
    // five seconds to arrive.
    EXPECT_EQ(fromHandle(handle)->udpDataState.load(), ConnectionState::connected);
    EXPECT_TRUE(EventLog::get().waitFor("UDP data: Connection established", 5s));
    EXPECT_TRUE(fromHandle(handle)->udpDataThread.joinable());
    ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);
    // There is no waiting here: the closing event has to be in the log by the time VYOclose
    // returns.
    EXPECT_TRUE(EventLog::get().contains("UDP data: Connection closed")) << EventLog::get().dump();
    EXPECT_TRUE(EventLog::get().contains("udpDataRunFunction: incHandleUseCount")) << "the data thread ran";
}

INSTANTIATE_TEST_SUITE_P(Addresses, DataChannelTest, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Multicast" : "Unicast"; });

} // namespace
} // namespace nettest
