// What VYOopen checks and refuses: which control channel wins, a camera that
// never answers, the serial number, configurations without a channel or with
// values the library cannot take.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "camera_fixture.h"

namespace vyo::test {
namespace {

TEST_F(ConnectionTest, BothChannelsConfiguredUdpIsTriedFirstAndTcpGivenUp) {
    VYO_Config c = configFor(Transport::udp);
    useTcp(c, cam.tcpControlPort());
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_EQ(fromHandle(handle)->tcpControlState.load(), ConnectionState::off);
    EXPECT_EQ(fromHandle(handle)->udpControlState.load(), ConnectionState::connected);
    cam.clearRequests();
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u);
    auto seen = appRequests(cam);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transport, vyo::sim::net::ControlRequest::Transport::udp);
    EXPECT_EQ(cam.tcpConnectionCount(), 0u);
}

// A failed UDP attempt is reported but does not fail the open as long as TCP is answered. The
// states end up the reverse of the case above.
TEST_F(ConnectionTest, BothChannelsConfiguredTcpWinsWhenUdpIsNotAnswered) {
    VYO_Config c = baseConfig();
    useUdp(c, freeUdpPort(), freeUdpPort(replyIp().data())); // nobody answers there
    useTcp(c, cam.tcpControlPort());
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_EQ(fromHandle(handle)->udpControlState.load(), ConnectionState::off);
    EXPECT_EQ(fromHandle(handle)->tcpControlState.load(), ConnectionState::connected);
    EXPECT_TRUE(EventLog::get().contains("UDP control: Connection FAILED"));
}

TEST_F(ConnectionTest, CameraThatAcceptsButNeverAnswersMakesOpenFailWithNothingLeft) {
    // The TCP connection itself succeeds here, so this shows that an accepted connection is not
    // enough: the open needs an answer from the camera.
    cam.setTcpMute(true);
    VYO_Config c = configFor(Transport::tcp);
    // A non-null start value, so that the null below shows the failed open cleared the caller's
    // handle.
    VYO_Handle h = reinterpret_cast<VYO_Handle>(1);
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(EventLog::get().contains("VYOopen(): Timeout, aborting connecting to the device"));
    EXPECT_TRUE(EventLog::get().contains("TCP control: Connection FAILED"));
    // The monitor was joined: its last words are in (leaks are ASan's to find).
    EXPECT_TRUE(EventLog::get().contains("ConnectionMonitorThread terminated"));
}

// The probe's own receive marks the channel lost before the probe sets it
// back to pending, which the rules allow: at verbosity 2 each pass says
// "Connection FAILED" and nothing else goes out (it also said "refused state
// change lost -> pending" at level 1).
std::mutex levelTwoMutex;
std::vector<std::string> levelTwoEvents;
void VYO_CALL recordLevelTwo(VYO_Handle, VYO_EventId, const char* text) {
    std::lock_guard lock(levelTwoMutex);
    levelTwoEvents.emplace_back(text);
}

TEST_F(ConnectionTest, CameraThatNeverAnswersTheProbeSaysOnlyConnectionFailedAtLevelTwo) {
    cam.setTcpMute(true);
    VYO_Config c = configFor(Transport::tcp);
    c.infoEventEx = recordLevelTwo;
    c.verbosity = 2;
    levelTwoEvents.clear();
    EXPECT_EQ(VYOopen(&c, &handle), VYO_StatusDeviceUnreachable);
    std::lock_guard lock(levelTwoMutex);
    // Two whole probes of 2 s fit in the open's 5 s.
    EXPECT_GE(levelTwoEvents.size(), 2u);
    for (const std::string& text : levelTwoEvents) EXPECT_EQ(text, "TCP control: Connection FAILED");
}

// A refused connect is told as refused, and at once: not after the connect's
// whole 4 s wait as a time-out.
TEST_F(ConnectionTest, RefusedConnectionIsToldApart) {
    VYO_Config c = baseConfig();
    const uint16_t port = cam.tcpControlPort();
    cam.stop(); // nothing listens there any more: the connect is refused
    useTcp(c, port);
    EXPECT_EQ(VYOopen(&c, &handle), VYO_StatusDeviceUnreachable);
    // Refused by the connect itself or when it is waited for, as the system decides.
#ifdef _WIN32
    const std::string code = "  (10061)"; // WSAECONNREFUSED
#else
    const std::string code = "  (" + std::to_string(ECONNREFUSED) + ")";
#endif
    EXPECT_TRUE(EventLog::get().contains("TCP control: Connecting failed (select write): connection refused" + code) ||
                EventLog::get().contains("TCP control: Could not connect connection: connection refused" + code))
        << EventLog::get().dump();
    EXPECT_EQ(EventLog::get().dump().find("TCP control: Connection timeout"), std::string::npos) << EventLog::get().dump();
}

TEST_F(ConnectionTest, SerialNumberIsChecked) {
    VYO_Config c = configFor(Transport::tcp);
    // 0x00012345 is the serial number the simulated camera reports, so this open passes; the same
    // configuration with 7 is then refused. The message gives the number read, not the one
    // expected, and in decimal: 0x12345 is 74565.
    c.serialNumber = 0x00012345;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);
    c.serialNumber = 7;
    EXPECT_EQ(VYOopen(&c, &handle), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(EventLog::get().contains("VYOopen(): Serial number read does not match  (74565)"));
}

TEST_F(ConnectionTest, OpenWithoutAnyChannelIsConnectedButCannotTalk) {
    VYO_Config c = baseConfig();
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    // With no channel configured there is nothing that could be down, so this returns true. It
    // therefore does not tell a caller that control calls will work, as the next ones show.
    EXPECT_TRUE(VYOisConnected(handle));
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(handle, 5, &v, nullptr), VYO_StatusNotConnected);
    EXPECT_EQ(VYOsendReset(handle), VYO_StatusNotConnected);
    // Discovery takes no handle and returns the same status whatever the state of this connection.
    EXPECT_EQ(VYOstartDiscovery(nullptr, nullptr), VYO_StatusNotSupported);
    EXPECT_EQ(VYOstopDiscovery(), VYO_StatusNotSupported);
}

// Without a control channel every control operation fails at once, each with
// the status its function gives a failed register call.
TEST_F(ConnectionTest, WithoutAControlChannelEveryOperationFails) {
    VYO_Config c = baseConfig();
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    // Both start at 7 so that the checks after the loop can tell an output left alone from one set
    // to 0.
    uint32_t u = 7;
    float f = 7.0f;
    VYO_DeviceInfo* info = nullptr;
    struct Case {
        const char* what;
        std::function<VYO_Status(VYO_Handle)> call;
        VYO_Status expected;
    };
    // The cases share u, f and info by reference and run in this order. The modulation frequency
    // read is the last to touch u, and the check for 0 after the loop depends on that; a later
    // case writing u would change what it means. Frame mode and device info turn the failed
    // register call into VYO_StatusCommunicationError, while the others pass
    // VYO_StatusNotConnected on.
    const Case cases[] = {
        {"write register", [&](VYO_Handle h) { return VYOwriteRegister(h, 5, &u, nullptr); }, VYO_StatusNotConnected},
        {"integration time", [&](VYO_Handle h) { return VYOgetIntegrationTime(h, &u); }, VYO_StatusNotConnected},
        {"set integration time", [](VYO_Handle h) { return VYOsetIntegrationTime(h, 100); }, VYO_StatusNotConnected},
        {"frame rate", [&](VYO_Handle h) { return VYOgetFrameRate(h, &f); }, VYO_StatusNotConnected},
        {"set frame rate", [](VYO_Handle h) { return VYOsetFrameRate(h, 10.0f); }, VYO_StatusNotConnected},
        {"modulation frequency", [&](VYO_Handle h) { return VYOgetModulationFrequency(h, &u); }, VYO_StatusNotConnected},
        {"set modulation frequency", [](VYO_Handle h) { return VYOsetModulationFrequency(h, 20000000); },
         VYO_StatusNotConnected},
        {"global offset", [&](VYO_Handle h) { return VYOgetGlobalOffset(h, &f); }, VYO_StatusNotConnected},
        {"set global offset", [](VYO_Handle h) { return VYOsetGlobalOffset(h, 1.0f); }, VYO_StatusNotConnected},
        {"save to NVM", [](VYO_Handle h) { return VYOwriteCurrentConfigToNvm(h); }, VYO_StatusNotConnected},
        {"restore defaults", [](VYO_Handle h) { return VYOrestoreDefaultConfig(h); }, VYO_StatusNotConnected},
        {"frame mode", [](VYO_Handle h) { return VYOsetFrameMode(h, 3); }, VYO_StatusCommunicationError},
        {"device info", [&](VYO_Handle h) { return VYOgetDeviceInfo(h, &info); }, VYO_StatusCommunicationError},
    };
    for (const Case& k : cases) EXPECT_EQ(k.call(handle), k.expected) << k.what;
    EXPECT_EQ(u, 0u) << "a failed frequency read leaves 0";
    EXPECT_EQ(f, 7.0f) << "failed reads leave float outputs alone";
    EXPECT_EQ(info, nullptr);
}

// What the info callback without a handle received (VYOopen's messages
// before the handle exists).
std::vector<std::string> plainEvents;
// The library takes a plain function pointer, which cannot carry captured state, so the texts go
// into a namespace-level vector. Each test that uses it has to clear it first.
void VYO_CALL recordPlainEvent(VYO_EventId, const char* text) { plainEvents.push_back(text); }

// Each refusal is told to the configuration's own infoEvent, whatever the
// verbosity (there is no handle yet).
TEST_F(ConnectionTest, ConfigurationsRefusedBeforeAnythingIsMade) {
    const uint8_t longAddress[40] = {127, 0, 0, 1};
    struct Case {
        const char* what;
        std::function<void(VYO_Config&)> spoil;
        const char* message;
    };
    const char* queueMessage = "VYOopen(): Invalid frameQueueLength - frameQueueMode combination";
    const Case cases[] = {
        {"TCP address of 3 bytes", [&](VYO_Config& c) { c.tcpDeviceIpAddrLen = 3; },
         "VYOopen(): Invalid tcpDeviceIpAddrLen"},
        {"UDP camera address of 2 bytes", [&](VYO_Config& c) { useUdp(c, 1, 1); c.udpControlOutIpAddrLen = 2; },
         "VYOopen(): Invalid udpControlOutIpAddrLen"},
        {"reply address of 40 bytes",
         [&](VYO_Config& c) { useUdp(c, 1, 1); c.udpControlInIpAddr = longAddress; c.udpControlInIpAddrLen = 40; },
         "VYOopen(): Invalid udpControlInIpAddrLen"},
        {"data address of 1 byte", [&](VYO_Config& c) { c.udpDataIpAddr = loopbackIp; c.udpDataIpAddrLen = 1; c.udpDataPort = 9; },
         "VYOopen(): Invalid udpDataIpAddrLen"},
        {"queue length without mode", [&](VYO_Config& c) { c.frameQueueLength = 5; }, queueMessage},
        {"queue mode without length", [&](VYO_Config& c) { c.frameQueueMode = VYO_QueueModeReplaceOldest; },
         queueMessage},
    };
    for (const Case& k : cases) {
        VYO_Config c = configFor(Transport::tcp);
        c.infoEvent = recordPlainEvent;
        c.verbosity = 0;
        k.spoil(c);
        plainEvents.clear();
        VYO_Handle h = reinterpret_cast<VYO_Handle>(1);
        EXPECT_EQ(VYOopen(&c, &h), VYO_StatusInvalidParameter) << k.what;
        EXPECT_EQ(h, nullptr) << k.what;
        EXPECT_EQ(plainEvents, std::vector<std::string>{k.message}) << k.what;
    }
    EXPECT_EQ(cam.tcpConnectionCount(), 0u);
    EXPECT_EQ(VYOopen(nullptr, &handle), VYO_StatusInvalidParameter);
}

// An address is checked only where a channel uses it: without its port (or
// the other UDP control address) a channel is not used, and its address,
// however short, is never read.
TEST_F(ConnectionTest, ShortAddressesOfUnusedChannelsAreAccepted) {
    const uint8_t shortAddress[2] = {127, 0};
    VYO_Config c = configFor(Transport::tcp);
    c.udpDataIpAddr = shortAddress;
    c.udpDataIpAddrLen = 2; // no data port
    c.udpControlOutIpAddr = shortAddress;
    c.udpControlOutIpAddrLen = 1;
    c.udpControlOutPort = 9; // no reply address
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_TRUE(VYOisConnected(handle));
    EXPECT_EQ(fromHandle(handle)->udpDataState.load(), ConnectionState::off);
    EXPECT_EQ(fromHandle(handle)->udpControlState.load(), ConnectionState::off);
    EXPECT_EQ(readOne(reg::serialLow), 0x2345u);
    ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);

    c = configFor(Transport::tcp);
    c.tcpDeviceIpAddrLen = 3;
    c.tcpControlPort = 0; // the TCP address is not used
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_EQ(fromHandle(handle)->tcpControlState.load(), ConnectionState::off);
}

TEST_F(ConnectionTest, AveragingIsIgnoredWithAMessage) {
    plainEvents.clear();
    VYO_Config c = configFor(Transport::tcp);
    c.infoEvent = recordPlainEvent;
    c.averageWindowLength = 4;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    // Guards front() below, which must not be called on an empty vector.
    ASSERT_FALSE(plainEvents.empty());
    // The parameter is reported before anything else, and the open still succeeds: an unsupported
    // window length is dropped, unlike the queue settings above, which are refused.
    EXPECT_EQ(plainEvents.front(), "VYOopen(): Averaging is not supported, parameter ignored");
}

} // namespace
} // namespace vyo::test
