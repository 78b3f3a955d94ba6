// Opening, connecting, keep-alives, reconnection and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "camera_fixture.h"
#include "net_instance.h"
#include "net_report.h"
#include "os_time.h"

namespace nettest {
namespace {

using vyo::net::ConnectionState;
using vyo::net::fromHandle;
using vyo::sim::FaultKind;
namespace reg = vyo::sim::reg;

// Keep-alives are picked out by command number alone, so the predicate matches those the monitor
// sends on its own as well as any sent while opening.
bool isKeepAlive(const vyo::sim::ControlRequest& r) { return r.command == 254; }

using ConnectionTest = CameraTest;

TEST_F(ConnectionTest, TcpConnectionStartsKeepAlivesEveryTwoSeconds) {
    const auto beforeOpen = std::chrono::steady_clock::now(); // the probe is answered after this
    open(Transport::tcp);
    // A TCP connection sets the interval to 2.0 s by itself. The UDP test below expects 0.0 at the
    // same point.
    EXPECT_EQ(fromHandle(handle)->keepAliveMsgInterval.load(), 2.0f);
    EXPECT_TRUE(VYOisConnected(handle));
    EXPECT_TRUE(VYOisRunning(handle));
    EXPECT_TRUE(EventLog::get().waitFor("TCP control: Connection established", 5s)); // the monitor reports after its unlock
    // Nothing else is sent, so the monitor's keep-alive must come by itself.
    auto k = cam.waitForRequest(isKeepAlive, 10s);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->raw.size(), 64u);
    // The bound is 10 ms under the 2.0 s interval. The span starts before the open, so the time
    // spent opening can only lengthen it and never make an early keep-alive look punctual.
    EXPECT_GE(k->receivedAt - beforeOpen, 1990ms) << "not before the interval has passed";
    EXPECT_TRUE(EventLog::get().waitFor(".", 5s));
}

TEST_F(ConnectionTest, FailedKeepAliveIsRetriedAfterHalfASecond) {
    open(Transport::tcp);
    // The camera still answers, but with status byte 16 in the header, so the keep-alive fails on
    // a refusal and not on a time-out. The fault is set after the open so that it hits one of the
    // monitor's keep-alives.
    cam.injectFault({.kind = FaultKind::statusByte, .command = 254, .statusByte = 16});
    ASSERT_TRUE(EventLog::get().waitFor("Failed to send keep-alive-message  (-2)", 10s));
    const auto* i = fromHandle(handle);
    // Subtracting first and casting to signed afterwards keeps the result right when the tick
    // counter wraps: due 0x000002E8 minus now 0xFFFFFF00 gives 1000, not a huge number.
    const int32_t dueIn = static_cast<int32_t>(i->keepAliveDueTime.load() - vyo::tickMs());
    // At most 500 ms ahead shows that the short retry delay was used, since the normal 2 s
    // interval could give up to 2000. The value may be negative because the due time can pass
    // before this thread gets to look.
    EXPECT_LE(dueIn, 500);
    EXPECT_GT(dueIn, -2000);
    // The failed keep-alive is already in the count, so only a further one, the retry, can raise
    // it.
    const size_t before = cam.countRequests(isKeepAlive);
    EXPECT_TRUE(eventually([&] { return cam.countRequests(isKeepAlive) > before; }));
}

TEST_F(ConnectionTest, UdpControlSendsNoKeepAlivesUntilAnIntervalIsSet) {
    open(Transport::udp);
    // An interval of 0 means that no keep-alives are sent, which is what a UDP control channel
    // starts with.
    EXPECT_EQ(fromHandle(handle)->keepAliveMsgInterval.load(), 0.0f);
    EXPECT_EQ(fromHandle(handle)->tcpControlState.load(), ConnectionState::off);
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 0.2f), VYO_StatusOk);
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u); // an answered request starts the new period
    auto k = cam.waitForRequest(isKeepAlive, 10s);
    ASSERT_TRUE(k);
    // Over UDP the keep-alive carries a reply block telling the camera where to answer. It must
    // name IPv4 and the local port this test's configuration listens on.
    EXPECT_EQ(k->replyIpVersion, 4);
    EXPECT_EQ(k->replyPort, localUdpPort);
}

// The ways a TCP connection is lost: an orderly close, a reset while idle, a reset in place of an
// answer, and a reset followed by a reconnection that fails once.
enum class Drop { closeNow, resetNow, resetInsteadOfAnswer, resetThenProbeUnanswered };

class DroppedConnectionTest : public CameraTest, public testing::WithParamInterface<Drop> {};

TEST_P(DroppedConnectionTest, NextCallWorksAgainAfterReconnect) {
    open(Transport::tcp);
    ASSERT_EQ(cam.tcpConnectionCount(), 1u);
    // 5.0 s differs from the 2.0 s that a new TCP connection sets, so the last check can tell a
    // kept interval from one that was set anew. It also keeps the monitor's own traffic sparse.
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 5.0f), VYO_StatusOk);
    uint32_t v = 0;
    switch (GetParam()) {
    case Drop::closeNow: cam.closeTcpConnections(false); break;
    case Drop::resetNow: cam.closeTcpConnections(true); break;
    case Drop::resetInsteadOfAnswer:
        // Command 3 is the register read, so the fault waits for the next line's call, which loses
        // the connection while it is expecting its answer.
        cam.injectFault({.kind = FaultKind::resetTcp, .command = 3});
        EXPECT_EQ(VYOreadRegister(handle, reg::deviceType, &v, nullptr), VYO_StatusDeviceUnreachable);
        break;
    case Drop::resetThenProbeUnanswered:
        // The first reconnection's probe goes unanswered: the channel is
        // pending again before the reconnection that works.
        cam.setTcpMute(true);
        // The mute must already be on here. Otherwise the reconnection's probe could be answered
        // and the failing path would not be taken.
        cam.closeTcpConnections(true);
        VYOreadRegister(handle, reg::deviceType, &v, nullptr); // notices the reset
        // The camera stays mute until the failure is reported; lifting the mute sooner could let
        // the first reconnection succeed.
        ASSERT_TRUE(EventLog::get().waitFor("TCP control: Connection FAILED", 15s));
        cam.setTcpMute(false);
        break;
    }
    // The first exchange after the drop may fail (a closed peer only after the
    // time-out); the monitor then reconnects and calls work again.
    ASSERT_TRUE(eventually([&] { return VYOreadRegister(handle, reg::deviceType, &v, nullptr) == VYO_StatusOk; }, 20s));
    EXPECT_EQ(v, 0x00A1u);
    // One connection from the open plus one reconnection makes 2. With the unanswered probe there
    // is at least one further attempt, so no exact number is expected for that case.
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
                             // The names replace gtest's index suffixes, so a failing case can be
                             // recognised and filtered by the kind of drop.
                             return p.param == Drop::closeNow               ? "Close"
                                    : p.param == Drop::resetNow             ? "Reset"
                                    : p.param == Drop::resetInsteadOfAnswer ? "ResetInsteadOfAnswer"
                                                                            : "ResetThenProbeUnanswered";
                         });

TEST_F(ConnectionTest, CameraFallingSilentAndComingBackOverUdp) {
    open(Transport::udp);
    // Silence starts only after the open, which needs an answer from the camera to succeed.
    cam.setSilent(true);
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(handle, reg::deviceType, &v, nullptr), VYO_StatusDeviceUnreachable);
    EXPECT_TRUE(EventLog::get().contains("UDP control: Error in receive()"));
    cam.setSilent(false);
    // No reconnection has to happen first, so a single read is enough here, unlike the repeated
    // reads after a TCP drop.
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u) << "a UDP time-out keeps the socket";
}

// The parameter chooses the data address: true for a multicast group, false for loopback.
class DataChannelTest : public CameraTest, public testing::WithParamInterface<bool> {};

TEST_P(DataChannelTest, MonitorOpensAndClosesTheDataSocket) {
    const bool multicast = GetParam();
    static const uint8_t group[4] = {224, 0, 1, 203};
    VYO_Config c = configFor(Transport::tcp);
    c.udpDataIpAddr = multicast ? group : loopbackIp;
    c.udpDataIpAddrLen = 4;
    c.udpDataPort = freeUdpPort();
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_TRUE(VYOisConnected(handle));
    // The state is checked without waiting, so VYOopen must not return before the data socket is
    // up. The message on the next line is waited for, since it may be delivered a little later.
    EXPECT_EQ(fromHandle(handle)->udpDataState.load(), ConnectionState::connected);
    EXPECT_TRUE(EventLog::get().waitFor("UDP data: Connection established", 5s));
    EXPECT_TRUE(fromHandle(handle)->udpDataThread.joinable());
    ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);
    // There is no waiting after the close: everything the monitor and the data thread report must
    // have been delivered by the time VYOclose returns.
    EXPECT_TRUE(EventLog::get().contains("UDP data: Connection closed")) << EventLog::get().dump();
    EXPECT_TRUE(EventLog::get().contains("udpDataRunFunction: incHandleUseCount")) << "the data thread ran";
}

INSTANTIATE_TEST_SUITE_P(Addresses, DataChannelTest, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Multicast" : "Unicast"; });

TEST_F(ConnectionTest, BothChannelsConfiguredUdpIsTriedFirstAndTcpGivenUp) {
    VYO_Config c = configFor(Transport::udp);
    // TCP points at the port where the simulator really listens, so TCP being off below results
    // from the order of the attempts and not from a dead address.
    useTcp(c, cam.tcpControlPort());
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_EQ(fromHandle(handle)->tcpControlState.load(), ConnectionState::off);
    EXPECT_EQ(fromHandle(handle)->udpControlState.load(), ConnectionState::connected);
    // This drops the requests made while opening, so the single read that follows is the only
    // application request left to count.
    cam.clearRequests();
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u);
    auto seen = appRequests(cam);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transport, vyo::sim::ControlRequest::Transport::udp);
    // A count of 0 shows that TCP was not even tried, which is stronger than its state being off.
    EXPECT_EQ(cam.tcpConnectionCount(), 0u);
}

TEST_F(ConnectionTest, BothChannelsConfiguredTcpWinsWhenUdpIsNotAnswered) {
    VYO_Config c = baseConfig();
    useUdp(c, freeUdpPort(), freeUdpPort(replyIp().data())); // nobody answers there
    useTcp(c, cam.tcpControlPort());
    // The open succeeds although the first channel fails: the unanswered UDP probe turns UDP off,
    // and then TCP is tried.
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_EQ(fromHandle(handle)->udpControlState.load(), ConnectionState::off);
    EXPECT_EQ(fromHandle(handle)->tcpControlState.load(), ConnectionState::connected);
    EXPECT_TRUE(EventLog::get().contains("UDP control: Connection FAILED"));
}

TEST_F(ConnectionTest, CameraThatAcceptsButNeverAnswersMakesOpenFailWithNothingLeft) {
    cam.setTcpMute(true);
    VYO_Config c = configFor(Transport::tcp);
    // The handle starts as a non-null dummy so the check for nullptr proves that a failing VYOopen
    // writes the output and does not merely leave it alone.
    VYO_Handle h = reinterpret_cast<VYO_Handle>(1);
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(EventLog::get().contains("VYOopen(): Timeout, aborting connecting to the device"));
    EXPECT_TRUE(EventLog::get().contains("TCP control: Connection FAILED"));
    // The monitor was joined: its last words are in (leaks are ASan's to find).
    EXPECT_TRUE(EventLog::get().contains("ConnectionMonitorThread terminated"));
}

TEST_F(ConnectionTest, SerialNumberIsChecked) {
    VYO_Config c = configFor(Transport::tcp);
    // The camera's serial number is 0x00012345, which is 74565 in decimal. The mismatch message
    // below prints this number read from the camera, not the 7 that was asked for.
    c.serialNumber = 0x00012345;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);
    c.serialNumber = 7;
    // A camera that answers with the wrong serial number gives the same status as one that does
    // not answer; only the message tells them apart.
    EXPECT_EQ(VYOopen(&c, &handle), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(EventLog::get().contains("VYOopen(): Serial number read does not match  (74565)"));
}

TEST_F(ConnectionTest, OpenWithoutAnyChannelIsConnectedButCannotTalk) {
    VYO_Config c = baseConfig();
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    // With no channel configured there is nothing to wait for, so the handle counts as connected.
    // Being connected therefore does not promise that register calls work.
    EXPECT_TRUE(VYOisConnected(handle));
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(handle, 5, &v, nullptr), VYO_StatusNotConnected);
    EXPECT_EQ(VYOsendReset(handle), VYO_StatusNotConnected);
    EXPECT_EQ(VYOstartDiscovery(nullptr, nullptr), VYO_StatusNotSupported);
    EXPECT_EQ(VYOstopDiscovery(), VYO_StatusNotSupported);
}

// Without a control channel every control operation fails at once, each with
// the status its function gives a failed register call.
TEST_F(ConnectionTest, WithoutAControlChannelEveryOperationFails) {
    VYO_Config c = baseConfig();
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    // Both outputs start at 7, a value no failure would produce, so it shows afterwards whether a
    // failed call wrote to them.
    uint32_t u = 7;
    float f = 7.0f;
    VYO_DeviceInfo* info = nullptr;
    struct Case {
        const char* what;
        std::function<VYO_Status(VYO_Handle)> call;
        VYO_Status expected;
    };
    // The cases run in this order and share u and f. Most calls pass on the register call's
    // VYO_StatusNotConnected, while the last two turn it into VYO_StatusCommunicationError.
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
    // The modulation frequency read is the last case that touches u, so the 0 found here is what
    // that call left behind.
    EXPECT_EQ(u, 0u) << "a failed frequency read leaves 0";
    EXPECT_EQ(f, 7.0f) << "failed reads leave float outputs alone";
    EXPECT_EQ(info, nullptr);
}

TEST_F(ConnectionTest, ConfigurationsRefusedBeforeAnythingIsMade) {
    // A lambda converts to a plain function pointer only if it captures nothing, so the list it
    // fills has to be static. It is cleared next because it outlives a single run of the test.
    static std::vector<std::string> plainEvents;
    plainEvents.clear();
    // 40 bytes is one more than the 39 that fit in the reply block of a control request.
    const uint8_t longAddress[40] = {127, 0, 0, 1};
    struct Case {
        const char* what;
        std::function<void(VYO_Config&)> spoil;
    };
    const Case cases[] = {
        {"TCP address of 3 bytes", [&](VYO_Config& c) { c.tcpDeviceIpAddrLen = 3; }},
        {"UDP camera address of 2 bytes", [&](VYO_Config& c) { useUdp(c, 1, 1); c.udpControlOutIpAddrLen = 2; }},
        {"reply address of 40 bytes",
         [&](VYO_Config& c) { useUdp(c, 1, 1); c.udpControlInIpAddr = longAddress; c.udpControlInIpAddrLen = 40; }},
        {"data address of 1 byte", [&](VYO_Config& c) { c.udpDataIpAddr = loopbackIp; c.udpDataIpAddrLen = 1; c.udpDataPort = 9; }},
        {"queue length without mode", [&](VYO_Config& c) { c.frameQueueLength = 5; }},
        {"queue mode without length", [&](VYO_Config& c) { c.frameQueueMode = VYO_QueueModeReplaceOldest; }},
    };
    for (const Case& k : cases) {
        VYO_Config c = configFor(Transport::tcp);
        c.infoEvent = [](VYO_EventId, const char* text) { plainEvents.push_back(text); };
        // Each case starts from a fresh, valid configuration and is spoiled last, so the refusal
        // can only come from what the case changed.
        k.spoil(c);
        VYO_Handle h = reinterpret_cast<VYO_Handle>(1);
        EXPECT_EQ(VYOopen(&c, &h), VYO_StatusInvalidParameter) << k.what;
        EXPECT_EQ(h, nullptr) << k.what;
    }
    // No case reached the camera: the parameters are checked before any connection is attempted.
    EXPECT_EQ(cam.tcpConnectionCount(), 0u);
    // Two of the six cases have a mismatched queue length and mode, and each must report this
    // message exactly once.
    EXPECT_EQ(std::count(plainEvents.begin(), plainEvents.end(),
                         "VYOopen(): Invalid frameQueueLength - frameQueueMode combination"),
              2);
    EXPECT_EQ(VYOopen(nullptr, &handle), VYO_StatusInvalidParameter);
}

TEST_F(ConnectionTest, AveragingIsIgnoredWithAMessage) {
    static std::vector<std::string> plainEvents;
    VYO_Config c = configFor(Transport::tcp);
    c.infoEvent = [](VYO_EventId, const char* text) { plainEvents.push_back(text); };
    c.averageWindowLength = 4;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    ASSERT_FALSE(plainEvents.empty());
    // The message must be the first one, ahead of anything about connecting. The open still
    // succeeds, with the window length of 4 ignored.
    EXPECT_EQ(plainEvents.front(), "VYOopen(): Averaging is not supported, parameter ignored");
}

TEST_F(ConnectionTest, CloseWaitsForACallInFlight) {
    open(Transport::tcp);
    // The delay is set after the open, so it slows only later answers. 400 ms leaves time to call
    // VYOclose while the read is still waiting.
    cam.setResponseDelay(400);
    std::atomic<bool> callDone{false};
    VYO_Status callStatus = VYO_StatusRuntimeError;
    uint32_t value = 0;
    std::thread caller([&] {
        callStatus = VYOreadRegister(handle, reg::serialLow, &value, nullptr);
        callDone = true;
    });
    // Once the camera has received command 3, the caller is known to be inside VYOreadRegister, so
    // the close cannot win the race to the handle.
    ASSERT_TRUE(cam.waitForRequest([](const auto& r) { return r.command == 3; }, 5s));
    // VYOclose sets the variable it is given to nullptr. Passing a copy keeps it from writing to
    // handle, which the caller thread reads.
    VYO_Handle closing = handle;
    EXPECT_EQ(VYOclose(&closing), VYO_StatusOk);
    // This is checked before the join, which would make it true in any case.
    EXPECT_TRUE(callDone.load()) << "close returned while a call was still inside";
    caller.join();
    EXPECT_EQ(callStatus, VYO_StatusOk);
    EXPECT_EQ(value, 0x2345u);
    EXPECT_EQ(closing, nullptr);
    EXPECT_EQ(VYOclose(&closing), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOclose(nullptr), VYO_StatusInvalidParameter);
    // Only the copy was set to nullptr, so handle still names the closed record and has to be
    // cleared by hand.
    handle = nullptr;
}

// The monitor's keep-alive to a camera that went quiet waits up to 2 s for
// its answer; VYOclose ends that wait instead of sitting it out (a bound far
// from both: about 0.1 s now, about 2 s when the wait was sat out).
TEST_F(ConnectionTest, CloseEndsTheMonitorsWaitForAMuteCamera) {
    open(Transport::tcp);
    // The mute comes after the open, whose probe needs an answer. From here on each keep-alive is
    // received but not answered.
    cam.setTcpMute(true);
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 0.05f), VYO_StatusOk);
    cam.clearRequests();
    // A keep-alive seen by the mute camera means that the monitor is now waiting for an answer,
    // which is the wait the close has to end.
    ASSERT_TRUE(cam.waitForRequest([](const auto& r) { return r.command == 254; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms) << "close sat out the keep-alive's time-out";
}

// Info events are delivered on the monitor's thread after it let go of the
// control lock; an application call made from one is an application call
// like any other and keeps its whole time-out when VYOclose comes (a
// 600 ms answer inside the 2 s time-out).
struct CallFromMonitorEvent {
    // The plain callback receives neither a handle nor a context pointer, so everything it needs
    // is static. The members are atomic because the test thread and the monitor's thread both use
    // them.
    static inline std::atomic<VYO_Handle> handle{nullptr};
    static inline std::atomic<vyo::sim::NetCamSim*> cam{nullptr};
    static inline std::atomic<int> state{0}; // 1: calling, 2: returned
    static inline std::atomic<VYO_Status> status{VYO_StatusRuntimeError};
    static inline std::atomic<uint32_t> value{0};
    static void VYO_CALL onEvent(VYO_EventId, const char* text) {
        int idle = 0;
        // The callback acts on a keep-alive's "." only, only once the handle has been published,
        // and only once: the exchange moves state from 0 to 1 and fails for every later event.
        if (std::strcmp(text, ".") != 0 || handle.load() == nullptr || !state.compare_exchange_strong(idle, 1)) return;
        // The delay is set here and not in the test, so the keep-alives leading up to this call
        // are answered at once.
        cam.load()->setResponseDelay(600);
        uint32_t v = 0;
        status = VYOreadRegister(handle.load(), reg::serialLow, &v, nullptr);
        value = v;
        // The state is stored last, so a thread that reads 2 also sees the final status and value.
        state = 2;
    }
};

TEST_F(ConnectionTest, CallFromACallbackOnTheMonitorThreadKeepsItsTimeOutWhenCloseComes) {
    VYO_Config c = configFor(Transport::tcp);
    c.infoEventEx = nullptr;
    c.infoEvent = &CallFromMonitorEvent::onEvent;
    c.verbosity = 10; // the monitor's "." after each keep-alive
    CallFromMonitorEvent::cam = &cam;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    // Opening may read registers too. Clearing makes sure that the command 3 awaited below comes
    // from the callback.
    cam.clearRequests();
    // Storing the handle arms the callback; the events delivered before this point return without
    // doing anything.
    CallFromMonitorEvent::handle = handle;
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 0.05f), VYO_StatusOk);
    ASSERT_TRUE(cam.waitForRequest([](const auto& r) { return r.command == 3; }, 10s));
    EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
    // This is checked right after the close, with no waiting, so VYOclose itself must have waited
    // for the callback's call.
    EXPECT_EQ(CallFromMonitorEvent::state.load(), 2) << "close returned while the call was inside";
    EXPECT_EQ(CallFromMonitorEvent::status.load(), VYO_StatusOk);
    EXPECT_EQ(CallFromMonitorEvent::value.load(), 0x2345u);
    // This disarms the callback, so the stale handle cannot be used again.
    CallFromMonitorEvent::handle = nullptr;
}

TEST(ClosingHandle, EveryEntryIsRefused) {
    vyo::net::NetInstance record;
    vyo::net::publishInstance(record); // an open handle that a VYOclose is closing
    // The flag is set directly, which freezes the state a handle is in while VYOclose is waiting
    // for its users.
    record.closing = true;
    VYO_Handle h = record.handle();
    uint32_t v = 0;
    EXPECT_EQ(VYOsetControlCrcEnabled(h, 1), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOsetKeepAliveMsgInterval(h, 1.0f), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOreadRegister(h, 5, &v, nullptr), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOsetFrameMode(h, 3), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOwriteCurrentConfigToNvm(h), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOsetGlobalOffset(h, 1.0f), VYO_StatusIllegalOperation);
    VYO_DeviceInfo* info = nullptr;
    EXPECT_EQ(VYOgetDeviceInfo(h, &info), VYO_StatusIllegalOperation);
    EXPECT_FALSE(VYOisConnected(h));
    EXPECT_FALSE(VYOisRunning(h));
    EXPECT_FALSE(VYOisConnected(nullptr));
    // The refused call at the top asked for 1, so a 0 here shows that it was turned away before
    // changing the setting.
    EXPECT_EQ(record.controlCrcEnabled.load(), 0);
    // A refused entry must not leave a count behind, or the close would wait for a user who is not
    // there.
    EXPECT_EQ(vyo::net::handleUseCount(record), 0u);
    // The record lives on the stack, so it is withdrawn before it goes out of scope and its handle
    // would dangle.
    vyo::net::retireInstance(record);
}

// An entry that is still waiting for the use-count lock when VYOclose sets
// closing is refused, so VYOclose never releases a record someone is entering.
TEST(ClosingHandle, EntryWaitingForTheCountLockIsRefused) {
    // Thread timing differs from round to round, so repeating gives the caller a chance to be
    // caught at different points of its entry.
    for (int round = 0; round < 20; ++round) {
        vyo::net::NetInstance record;
        std::atomic<bool> starting{false};
        VYO_Status entry = VYO_StatusOk;
        // The thread is declared outside the locked block because it can be joined only after the
        // lock is released; joining inside would deadlock.
        std::thread caller;
        {
            std::lock_guard countLock(record.handleMutex);
            caller = std::thread([&] {
                starting = true;
                entry = vyo::net::incHandleUseCount(record);
            });
            while (!starting.load()) std::this_thread::yield();
            // Give the caller time to pass any check made before the lock;
            // the outcome must not depend on how far it got.
            for (int k = 0; k < 200; ++k) std::this_thread::yield();
            // The flag is set while the lock is still held, so the caller cannot have been counted
            // yet. Once it gets the lock it has to look at closing again.
            record.closing = true;
        }
        caller.join();
        EXPECT_EQ(entry, VYO_StatusIllegalOperation) << "round " << round;
        EXPECT_EQ(vyo::net::handleUseCount(record), 0u);
    }
}

// A use count that does not drop keeps the record: close gives up after 10 s
// and leaves the handle closing; a later close, once the user left, works.
TEST(CloseTimeout, HandleInUseStaysAllocatedAndClosing) {
    // The record is on the heap because the close that succeeds at the end releases it; the test
    // must not delete it itself.
    auto* record = new vyo::net::NetInstance;
    vyo::net::publishInstance(*record);
    record->info.infoEventEx = &EventLog::onEventEx;
    record->info.verbosity = 7;
    ASSERT_EQ(vyo::net::incHandleUseCount(*record), VYO_StatusOk); // a call that never returns
    VYO_Handle h = record->handle();
    EXPECT_EQ(VYOclose(&h), VYO_StatusRuntimeError);
    // After the time-out the handle variable is left unchanged, so the owner can try to close
    // again.
    EXPECT_EQ(h, record->handle());
    EXPECT_TRUE(record->closing.load());
    EXPECT_TRUE(EventLog::get().contains("VYOclose(): Handle still in use, timeout"));
    // The failed close does not reopen the handle: new entries stay refused, so the count can only
    // fall.
    EXPECT_EQ(vyo::net::incHandleUseCount(*record), VYO_StatusIllegalOperation);
    vyo::net::decHandleUseCount(*record);
    // A record that is already marked as closing must not be turned away here, or it could never
    // be released.
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
    EXPECT_EQ(h, nullptr);
}

// A callback may call back into its handle, even for messages that arise
// while the library holds its control lock (the keep-alive probe's traces).
std::atomic<int> nestedCalls{0};
std::atomic<int> nestedFailures{0};
void VYO_CALL reentrantCallback(VYO_Handle h, VYO_EventId, const char* text) {
    EventLog::get().add(VYO_EventIdInformation, text);
    // The limit of three calls keeps the chain finite. The count is raised before the read, so
    // messages caused by the read itself already see the new value.
    if (std::string(text) == "sendKeepAliveMsg: decHandleUseCount" && nestedCalls.load() < 3) {
        ++nestedCalls;
        uint32_t v = 0;
        if (VYOreadRegister(h, reg::deviceType, &v, nullptr) != VYO_StatusOk) ++nestedFailures;
    }
}

TEST_F(ConnectionTest, CallbackMayCallIntoItsHandle) {
    VYO_Config c = configFor(Transport::tcp);
    c.infoEventEx = &reentrantCallback;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    // Two nested calls show that the thread delivering the messages was not blocked by the first
    // one.
    EXPECT_TRUE(eventually([] { return nestedCalls.load() >= 2; }));
    EXPECT_EQ(nestedFailures.load(), 0);
}

// Messages held back under the control lock are delivered after it; a
// callback that takes the lock again (by calling into its handle) and causes
// messages of its own still gets every message once, in order.
std::vector<std::string> heldDelivered;
vyo::net::NetInstance* heldRecord = nullptr;
void VYO_CALL nestingCallback(VYO_Handle, VYO_EventId, const char* text) {
    heldDelivered.emplace_back(text);
    // Only the first message starts the nested report; "nested" itself arrives as the second
    // entry, so the callback does not recurse further.
    if (heldDelivered.size() == 1) {
        vyo::net::ControlLock lock(*heldRecord);
        vyo::net::report(*heldRecord, 1, VYO_EventIdInformation, 0, "nested");
    }
}

TEST(HeldReports, CallbackTakingTheControlLockGetsEveryMessageOnce) {
    vyo::net::NetInstance record;
    record.info.infoEventEx = &nestingCallback;
    record.info.verbosity = 15;
    heldRecord = &record;
    {
        vyo::net::ControlLock lock(record);
        vyo::net::report(record, 1, VYO_EventIdInformation, 0, "first");
        vyo::net::report(record, 1, VYO_EventIdInformation, 0, "second");
    }
    // "second" was reported before "nested" but comes after it: "nested" is handed out within the
    // callback for "first", before the outer delivery moves on.
    EXPECT_EQ(heldDelivered, (std::vector<std::string>{"first", "nested", "second"}));
    // The lock works as before afterwards.
    {
        vyo::net::ControlLock lock(record);
        vyo::net::report(record, 1, VYO_EventIdInformation, 0, "third");
        // The size is still 3 while the lock is held, so "third" is being held back. It arrives
        // once the block ends.
        EXPECT_EQ(heldDelivered.size(), 3u);
    }
    EXPECT_EQ(heldDelivered.back(), "third");
}

} // namespace
} // namespace nettest
