// How the library takes the camera's answers apart: the fault knobs of the
// simulator against both control channels.
#include <gtest/gtest.h>

#include <thread>

#include "camera_fixture.h"
#include "net/control_channel.h"
#include "sim/netcam/sim_socket.h"

namespace vyo::test {
namespace {

using vyo::sim::net::FaultSpec;

struct FaultCase {
    const char* name;
    FaultSpec fault;
    VYO_Status expected;
};

const FaultCase faultCases[] = {
    {"WrongCommand", {.kind = FaultKind::wrongCommand, .command = 3}, VYO_StatusProtocolViolation},
    {"WrongVersion", {.kind = FaultKind::wrongProtocolVersion, .command = 3}, VYO_StatusInvalidProtocolVersion},
    {"BadPreamble", {.kind = FaultKind::badPreamble, .command = 3}, VYO_StatusProtocolViolation},
    {"BadHeaderChecksum", {.kind = FaultKind::badHeaderChecksum, .command = 3}, VYO_StatusProtocolViolation},
    {"HeaderChecksumFFFF", {.kind = FaultKind::headerChecksumFFFF, .command = 3}, VYO_StatusProtocolViolation},
    {"Status15", {.kind = FaultKind::statusByte, .command = 3, .statusByte = 15}, VYO_StatusIllegalOperation},
    {"Status16", {.kind = FaultKind::statusByte, .command = 3, .statusByte = 16}, VYO_StatusIllegalOperation},
    {"Status17", {.kind = FaultKind::statusByte, .command = 3, .statusByte = 17}, VYO_StatusInvalidAddress},
    {"Status250", {.kind = FaultKind::statusByte, .command = 3, .statusByte = 250}, VYO_StatusProtocolViolation},
    {"Status255", {.kind = FaultKind::statusByte, .command = 3, .statusByte = 255}, VYO_StatusProtocolViolation},
    {"Status99", {.kind = FaultKind::statusByte, .command = 3, .statusByte = 99}, VYO_StatusUnmappedDeviceCode},
    // The read asks for one register and has no count to tell it got none.
    {"ReadAnswerShort", {.kind = FaultKind::shortPayload, .command = 3}, VYO_StatusProtocolViolation},
};

// A datagram's size exists over UDP only; and only there can a read answer
// of another length be a late answer to another request (over TCP the extra
// register of a long answer is not handed out).
const FaultCase udpFaultCases[] = {
    {"DatagramOneByteLong", {.kind = FaultKind::oversizeDatagram, .command = 3}, VYO_StatusProtocolViolation},
    {"ReadAnswerLong", {.kind = FaultKind::longPayload, .command = 3}, VYO_StatusProtocolViolation},
};

class ResponseCheckTest : public CameraTest,
                          public testing::WithParamInterface<std::tuple<Transport, FaultCase>> {};

TEST_P(ResponseCheckTest, FaultIsMappedAndTheNextCallWorks) {
    auto [transport, fc] = GetParam();
    open(transport);
    auto* instance = vyo::net::fromHandle(handle);
    // The monitor holds one use count for its life and enters the handle and
    // its control lock briefly on every pass: wait for those to pass.
    const uint32_t monitorOnly = 1;
    auto settles = [&] {
        return eventually([&] {
            if (vyo::net::handleUseCount(*instance) != monitorOnly || !instance->controlMutex.try_lock()) return false;
            instance->controlMutex.unlock();
            return true;
        });
    };
    ASSERT_TRUE(settles());
    cam.injectFault(fc.fault);
    uint32_t value = 0xDEAD;
    EXPECT_EQ(VYOreadRegister(handle, reg::serialLow, &value, nullptr), fc.expected);
    EXPECT_EQ(value, 0xDEADu) << "no payload is handed out on failure";
    EXPECT_TRUE(settles()) << "the call left its use count or the control lock behind";
    // The channel stays usable: the next exchange is answered normally.
    EXPECT_EQ(readOne(reg::serialLow), 0x2345u);
}

std::string faultCaseName(const testing::TestParamInfo<std::tuple<Transport, FaultCase>>& info) {
    return std::string(std::get<0>(info.param) == Transport::tcp ? "Tcp" : "Udp") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Faults, ResponseCheckTest,
                         testing::Combine(testing::Values(Transport::tcp, Transport::udp), testing::ValuesIn(faultCases)),
                         faultCaseName);
INSTANTIATE_TEST_SUITE_P(UdpFaults, ResponseCheckTest,
                         testing::Combine(testing::Values(Transport::udp), testing::ValuesIn(udpFaultCases)),
                         faultCaseName);

using SlowResponseTest = CameraTransportTest;

// A late answer makes the call time out; it must not be taken as the answer
// to the next request.
TEST_P(SlowResponseTest, LateAnswerTimesOutAndIsNotTakenForTheNext) {
    cam.injectFault({.kind = FaultKind::delay, .command = 3, .address = reg::serialLow, .delayMs = 2600});
    uint32_t v = 0;
    const uint32_t answered = cam.answersSent();
    EXPECT_EQ(VYOreadRegister(handle, reg::serialLow, &v, nullptr), VYO_StatusDeviceUnreachable);
    EXPECT_TRUE(EventLog::get().contains(GetParam() == Transport::tcp ? "TCP control: Error in receive()"
                                                                       : "UDP control: Error in receive()"));
    if (GetParam() == Transport::tcp) {
        // The failed TCP channel was dropped; the monitor opens it again.
        eventually([&] { return VYOisConnected(handle) != 0; });
    } else {
        // Wait until the late answer is out: it is what the next call must not take.
        ASSERT_TRUE(eventually([&] { return cam.answersSent() > answered; }));
    }
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SlowResponseTest, testing::Values(Transport::tcp, Transport::udp), transportName);

using UdpSenderTest = CameraTest;

TEST_F(UdpSenderTest, AnswerFromAnotherSenderIsIgnored) {
    if (!vyo::sim::net::sock::sendsFromBoundAddress({127, 0, 0, 2}))
        GTEST_SKIP() << "this host's sockets (wine's) do not send from 127.0.0.2 when bound to it";
    open(Transport::udp);
    cam.setResponseDelay(300);
    uint32_t value = 0;
    VYO_Status st = VYO_StatusRuntimeError;
    std::thread reader([&] { st = VYOreadRegister(handle, reg::serialLow, &value, nullptr); });
    ASSERT_TRUE(cam.waitForRequest([](const auto& r) { return r.command == 3; }, 5s));
    // Forged answers with another value, sent to the library's reply port
    // from another port of the camera's address and from the camera's port
    // on another address.
    std::vector<uint8_t> forged = vyo::sim::net::wire::encodeResponse(3, 0, 0, uint32_t{reg::serialLow} << 16, {0xBE, 0xEF});
    namespace sock = vyo::sim::net::sock;
    sock::Endpoint to;
    to.port = localUdpPort;
    std::memcpy(to.address.data(), replyIp().data(), 4);
    const long size = static_cast<long>(forged.size());
    sock::Owned otherPort(sock::openUdp());
    EXPECT_EQ(sock::sendTo(otherPort.get(), forged.data(), forged.size(), to), size);
    sock::Owned otherAddress(sock::openUdp());
    EXPECT_EQ(sock::bind(otherAddress.get(), {{127, 0, 0, 2}, cam.udpControlPort()}), 0);
    EXPECT_EQ(sock::sendTo(otherAddress.get(), forged.data(), forged.size(), to), size);
    reader.join();
    EXPECT_EQ(st, VYO_StatusOk);
    EXPECT_EQ(value, 0x2345u);
}

// Datagrams from elsewhere that keep coming do not keep a receive waiting
// past its deadline: with the deadline already reached and a camera answer
// queued behind foreign datagrams, the receive gives up instead of working
// through the queue.
TEST(UdpReceive, ForeignDatagramsDoNotHoldItPastItsDeadline) {
    namespace sock = vyo::sim::net::sock;
    auto bound = [](sock::Endpoint& at) {
        sock::Owned s(sock::openUdp());
        at = {sock::loopback, 0};
        EXPECT_EQ(sock::bind(s.get(), at), 0);
        at.port = sock::boundPort(s.get());
        return s;
    };
    sock::Endpoint libraryAddr, cameraAddr, foreignAddr;
    sock::Owned library = bound(libraryAddr);
    sock::Owned camera = bound(cameraAddr);
    sock::Owned foreign = bound(foreignAddr);
    const auto librarySocket = vyo::net::os::fromNative(library.get());
    vyo::net::NetInstance record;
    record.udpControlOut.bytes.assign(loopbackIp, loopbackIp + 4);
    record.udpControlOut.port = cameraAddr.port;
    record.udpControlSocket = librarySocket;
    record.udpControlState = vyo::net::ConnectionState::connected;
    const uint8_t junk[64] = {0xA1, 0xEC};
    for (int k = 0; k < 50; ++k) sock::sendTo(foreign.get(), junk, sizeof junk, libraryAddr);
    sock::sendTo(camera.get(), junk, sizeof junk, libraryAddr);
    uint8_t buffer[1500];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(vyo::net::receive(record, buffer, &length, 0), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(record.udpControlSocket.load(), librarySocket) << "a time-out keeps the socket";
}

} // namespace
} // namespace vyo::test
