// Lost and silent control channels are reopened by the connection monitor,
// and the data socket follows the handle's life.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

#include <string>

#include "camera_fixture.h"
#include "sim/netcam/sim_socket.h"

namespace vyo::test {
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

// Whether a socket of someone else, asking for address reuse, can bind the
// port too (the camera's datagrams would then go to either socket).
bool anotherSocketBinds(const uint8_t address[4], uint16_t port) {
    namespace sock = vyo::sim::net::sock;
    sock::Owned other(sock::openUdp());
    sock::setReuseAddress(other.get());
    sock::Endpoint at{{address[0], address[1], address[2], address[3]}, port};
    return sock::bind(other.get(), at) == 0;
}

// The data stream to a free port of a unicast address or a group.
VYO_Config withDataStream(VYO_Config c, const uint8_t* address) {
    c.udpDataIpAddr = address;
    c.udpDataIpAddrLen = 4;
    c.udpDataPort = freeUdpPort();
    return c;
}

class DataChannelTest : public CameraTest, public testing::WithParamInterface<bool> {};

TEST_P(DataChannelTest, MonitorOpensAndClosesTheDataSocket) {
    const bool multicast = GetParam();
    static const uint8_t group[4] = {224, 0, 1, 203};
    static const uint8_t anyAddress[4] = {0, 0, 0, 0};
    const VYO_Config c = withDataStream(configFor(Transport::tcp), multicast ? group : loopbackIp);
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_TRUE(VYOisConnected(handle));
    EXPECT_EQ(fromHandle(handle)->udpDataState.load(), ConnectionState::connected);
    EXPECT_TRUE(EventLog::get().waitFor("UDP data: Connection established", 5s));
    EXPECT_TRUE(fromHandle(handle)->udpDataThread.joinable());
    // The group is joined once the socket is bound (a join before the bind
    // is refused, as Windows refuses it).
    EXPECT_EQ(EventLog::get().dump().find("UDP data: Failed to join the multicast group"), std::string::npos)
        << EventLog::get().dump();
    // A unicast port is the handle's alone; handles of one group share theirs.
    EXPECT_EQ(anotherSocketBinds(multicast ? anyAddress : loopbackIp, c.udpDataPort), multicast);
    ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);
    EXPECT_TRUE(EventLog::get().contains("UDP data: Connection closed")) << EventLog::get().dump();
    EXPECT_TRUE(EventLog::get().contains("udpDataRunFunction: incHandleUseCount")) << "the data thread ran";
    EXPECT_TRUE(anotherSocketBinds(multicast ? anyAddress : loopbackIp, c.udpDataPort)) << "closing frees the port";
}

INSTANTIATE_TEST_SUITE_P(Addresses, DataChannelTest, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Multicast" : "Unicast"; });

// The camera's answers go to the handle alone: no other socket can bind its
// reply port, even one that asks for address reuse.
TEST_F(ConnectionTest, UdpControlReplyPortIsTheHandlesAlone) {
    open(Transport::udp);
    EXPECT_FALSE(anotherSocketBinds(replyIp().data(), localUdpPort));
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u);
}

#ifdef _WIN32
// The options Windows itself enforces, read back from the handle's sockets:
// a unicast port held exclusively, a group's port shared, and no socket
// inherited by programs the application starts.
TEST_F(ConnectionTest, WindowsSocketOptions) {
    using vyo::net::SocketHandle;
    using vyo::net::os::toNative;
    for (const bool multicast : {false, true}) {
        SCOPED_TRACE(multicast ? "multicast" : "unicast");
        static const uint8_t group[4] = {224, 0, 1, 204};
        const VYO_Config c = withDataStream(configFor(Transport::udp), multicast ? group : loopbackIp);
        ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
        auto option = [](SocketHandle s, int name) {
            BOOL on = FALSE;
            int length = sizeof on;
            EXPECT_EQ(getsockopt(static_cast<SOCKET>(toNative(s)), SOL_SOCKET, name, reinterpret_cast<char*>(&on),
                                 &length),
                      0);
            return on != FALSE;
        };
        auto inherited = [](SocketHandle s) {
            DWORD flags = 0;
            EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(toNative(s)), &flags));
            return (flags & HANDLE_FLAG_INHERIT) != 0;
        };
        const SocketHandle data = fromHandle(handle)->udpDataSocket.load();
        const SocketHandle control = fromHandle(handle)->udpControlSocket.load();
        EXPECT_EQ(option(data, SO_EXCLUSIVEADDRUSE), !multicast);
        EXPECT_EQ(option(data, SO_REUSEADDR), multicast);
        EXPECT_TRUE(option(control, SO_EXCLUSIVEADDRUSE));
        EXPECT_FALSE(option(control, SO_REUSEADDR));
        EXPECT_FALSE(inherited(data));
        EXPECT_FALSE(inherited(control));
        ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);
    }
}
#endif

} // namespace
} // namespace vyo::test
