// Register functions and settings against the simulated camera, over TCP
// and over UDP control.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "camera_fixture.h"

namespace nettest {
namespace {

using vyo::sim::ControlRequest;
using vyo::sim::FaultSpec;

using RegisterTest = CameraTransportTest;

// Each row is one call with an argument that the library must judge by itself, before a request
// leaves. The lambda takes the handle as a parameter so that a row can ignore it and pass null
// instead. Frame mode 0 is the one row expected to succeed: it means "unchanged", so it needs
// neither a handle nor traffic.
TEST_P(RegisterTest, ArgumentErrorsSendNothing) {
    struct Case {
        const char* what;
        std::function<VYO_Status(VYO_Handle)> call;
        VYO_Status expected;
    };
    // Four entries hold the largest count in the table (3), so a row that wrongly got through
    // would still stay inside the array.
    uint32_t data[4] = {};
    // The range rows sit right on the edge of the address space: 0xFFFF with count 2 and 0xFFFE
    // with count 3 would both reach 0x10000. Counts are locals of their lambdas because the call
    // writes the parameter back.
    const Case cases[] = {
        {"address above 0xFFFF", [&](VYO_Handle h) { return VYOreadRegister(h, 0x10000, data, nullptr); },
         VYO_StatusInvalidParameter},
        {"no data", [&](VYO_Handle h) { return VYOreadRegister(h, 5, nullptr, nullptr); }, VYO_StatusInvalidParameter},
        {"count 0", [&](VYO_Handle h) { uint32_t n = 0; return VYOreadRegister(h, 5, data, &n); },
         VYO_StatusInvalidParameter},
        {"0xFFFF count 2", [&](VYO_Handle h) { uint32_t n = 2; return VYOreadRegister(h, 0xFFFF, data, &n); },
         VYO_StatusInvalidParameter},
        {"write past 0xFFFF", [&](VYO_Handle h) { uint32_t n = 3; return VYOwriteRegister(h, 0xFFFE, data, &n); },
         VYO_StatusInvalidParameter},
        {"no handle", [&](VYO_Handle) { return VYOreadRegister(nullptr, 5, data, nullptr); }, VYO_StatusInvalidParameter},
        {"integration 0", [](VYO_Handle h) { return VYOsetIntegrationTime(h, 0); }, VYO_StatusInvalidParameter},
        {"integration 65536", [](VYO_Handle h) { return VYOsetIntegrationTime(h, 65536); }, VYO_StatusInvalidParameter},
        {"frame rate 0.5", [](VYO_Handle h) { return VYOsetFrameRate(h, 0.5f); }, VYO_StatusInvalidParameter},
        {"frame rate 65536", [](VYO_Handle h) { return VYOsetFrameRate(h, 65536.0f); }, VYO_StatusInvalidParameter},
        {"modulation 12 MHz", [](VYO_Handle h) { return VYOsetModulationFrequency(h, 12000000); },
         VYO_StatusInvalidParameter},
        {"offset 32768", [](VYO_Handle h) { return VYOsetGlobalOffset(h, 32768.0f); }, VYO_StatusInvalidParameter},
        {"frame mode 2", [](VYO_Handle h) { return VYOsetFrameMode(h, 2); }, VYO_StatusNotSupported},
        {"frame mode 6", [](VYO_Handle h) { return VYOsetFrameMode(h, 6); }, VYO_StatusNotSupported},
        {"frame mode 0 without handle", [](VYO_Handle) { return VYOsetFrameMode(nullptr, 0); }, VYO_StatusOk},
        {"no output", [](VYO_Handle h) { return VYOgetIntegrationTime(h, nullptr); }, VYO_StatusInvalidParameter},
        {"no reset handle", [](VYO_Handle) { return VYOsendReset(nullptr); }, VYO_StatusInvalidParameter},
        {"no info output", [](VYO_Handle h) { return VYOgetDeviceInfo(h, nullptr); }, VYO_StatusInvalidParameter},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(handle), c.expected) << c.what;
    // One check after the loop covers the whole table: a single request from any row, the accepted
    // mode 0 included, would show up here.
    EXPECT_TRUE(appRequests(cam).empty());

    // The count is an output too. A refused read sets it to 0, so a caller who looks only at the
    // count does not take old buffer contents for registers.
    uint32_t count = 2;
    EXPECT_EQ(VYOreadRegister(handle, 0xFFFF, data, &count), VYO_StatusInvalidParameter);
    EXPECT_EQ(count, 0u);
}

// A refused mode's event lists the modes there are: exactly those accepted.
TEST_P(RegisterTest, RefusedFrameModesNameTheModesAccepted) {
    // Collects the accepted modes in the very format of the event text, so the list found by
    // trying can be compared with the list the library prints.
    std::string accepted;
    std::vector<VYO_FrameMode> refused;
    for (VYO_FrameMode mode = -2; mode <= 10; ++mode) {
        const VYO_Status st = VYOsetFrameMode(handle, mode);
        if (st == VYO_StatusOk) {
            accepted += (accepted.empty() ? "" : ", ") + std::to_string(mode) + (mode == 0 ? " (unchanged)" : "");
        } else {
            EXPECT_EQ(st, VYO_StatusNotSupported) << mode;
            refused.push_back(mode);
        }
    }
    // Pinning the list as a literal catches a change that alters the accepted modes and the event
    // text together, which the comparison below would let through.
    EXPECT_EQ(accepted, "0 (unchanged), 1, 3, 4, 5, 7");
    // The events are checked in a second loop because the full list is known only once the last
    // mode has been tried. Mode 2, for example, must give "frame mode 2 is not one of 0
    // (unchanged), 1, 3, 4, 5, 7".
    for (VYO_FrameMode mode : refused) {
        EXPECT_TRUE(EventLog::get().contains("VYOsetFrameMode: frame mode " + std::to_string(mode) +
                                             " is not one of " + accepted))
            << mode << "\n" << EventLog::get().dump();
    }
}

// The accepted side of the range check: 0xFFFF with count 1 ends exactly at the last address,
// while count 2 is refused in ArgumentErrorsSendNothing. An off-by-one in the check breaks one of
// the two tests.
TEST_P(RegisterTest, LastRegisterIsReachableWithCountOne) {
    cam.registers().set(0xFFFF, 0x4242);
    uint32_t count = 1, value = 0;
    EXPECT_EQ(VYOreadRegister(handle, 0xFFFF, &value, &count), VYO_StatusOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(value, 0x4242u);
}

// Compares the complete 64-byte request, so bytes that should stay zero are checked as well. The
// request asks for two registers of two bytes each, hence the length of 4 in the header.
TEST_P(RegisterTest, ReadRequestBytesAreExact) {
    uint32_t values[2] = {};
    uint32_t count = 2;
    ASSERT_EQ(VYOreadRegister(handle, reg::integrationTime, values, &count), VYO_StatusOk);
    auto seen = appRequests(cam);
    ASSERT_EQ(seen.size(), 1u);
    std::vector<uint8_t> expected(64, 0);
    const uint8_t head[] = {0xA1, 0xEC, 3, 3, 0, 0, 0x00, 0x01, 0, 0, 0, 4, 0x00, 0x05, 0, 0};
    std::copy(std::begin(head), std::end(head), expected.begin());
    // Over UDP the request also tells the camera where to answer: address length 4, the address
    // from byte 17, then the port with its high byte first. Port 50000 (0xC350) would give 0xC3
    // and 0x50. Over TCP these bytes stay zero.
    if (GetParam() == Transport::udp) {
        expected[16] = 4;
        std::copy(replyIp().begin(), replyIp().end(), expected.begin() + 17);
        expected[21] = static_cast<uint8_t>(localUdpPort >> 8);
        expected[22] = static_cast<uint8_t>(localUdpPort);
    }
    // The checksum covers bytes 2 to 61, leaving out the first two bytes and the checksum itself
    // at 62 and 63. It must be computed after the UDP reply address is filled in, since those
    // bytes are part of it.
    uint16_t crc = vyo::sim::wire::crc16Xmodem(expected.data() + 2, 60);
    expected[62] = static_cast<uint8_t>(crc >> 8);
    expected[63] = static_cast<uint8_t>(crc);
    EXPECT_EQ(seen[0].raw, expected);
}

// The first value does not fit 16 bits on purpose: 0x11111 must arrive as 0x1111, and its lost top
// digit must not spill into the neighbouring registers.
TEST_P(RegisterTest, WriteAndReadBackSeveralRegisters) {
    const uint32_t values[3] = {0x11111, 0x2222, 0x3333}; // only the low 16 bits travel
    uint32_t count = 3;
    ASSERT_EQ(VYOwriteRegister(handle, 0x0040, values, &count), VYO_StatusOk);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(cam.registers().get(0x0040), 0x1111);
    uint32_t back[3] = {};
    // The count is both input and output, so it is set again before the call is repeated in the
    // other direction.
    count = 3;
    ASSERT_EQ(VYOreadRegister(handle, 0x0040, back, &count), VYO_StatusOk);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(back[0], 0x1111u);
    EXPECT_EQ(back[2], 0x3333u);
}

// Over TCP the answer is this request's own, and the count says how much it
// held. Over UDP a shorter answer could be a late one to an earlier, shorter
// read, so it is refused.
TEST_P(RegisterTest, ShortAnswerGivesFewerRegistersOverTcpAndIsRefusedOverUdp) {
    cam.injectFault({.kind = FaultKind::shortPayload, .command = 3});
    // The 7s mark entries the library has not written: after a short answer they must survive
    // beyond the reported count, and after a refused one from the first entry on.
    uint32_t back[3] = {7, 7, 7};
    uint32_t count = 3;
    if (GetParam() == Transport::udp) {
        EXPECT_EQ(VYOreadRegister(handle, reg::serialLow, back, &count), VYO_StatusProtocolViolation);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(back[0], 7u);
        return;
    }
    ASSERT_EQ(VYOreadRegister(handle, reg::serialLow, back, &count), VYO_StatusOk);
    // Two of the three registers arrived. The status is still Ok, so the count is the only sign
    // that back[2] was not filled.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(back[0], 0x2345u);
    EXPECT_EQ(back[2], 7u);
}

// A write too long for one UDP datagram fails without costing the channel;
// over TCP it goes out whole (and the camera refuses its unmapped registers).
TEST_P(RegisterTest, VeryLongWrite) {
    auto* instance = vyo::net::fromHandle(handle);
    // The socket is remembered because a reopened channel could also end up connected; only the
    // unchanged socket shows that the failed send did not cost the channel.
    const auto udpSocketBefore = instance->udpControlSocket.load();
    std::vector<uint32_t> values(40000, 1); // 80064 bytes: more than a datagram holds
    uint32_t count = static_cast<uint32_t>(values.size());
    const VYO_Status st = VYOwriteRegister(handle, 0, values.data(), &count);
    if (GetParam() == Transport::udp) {
        EXPECT_EQ(st, VYO_StatusDeviceUnreachable);
        EXPECT_EQ(count, 0u) << "nothing was sent";
        EXPECT_EQ(instance->udpControlSocket.load(), udpSocketBefore);
        EXPECT_EQ(instance->udpControlState.load(), vyo::net::ConnectionState::connected);
    } else {
        // Here the camera itself refuses, after the whole message was sent, so the count stays
        // 40000 although the status is an error.
        EXPECT_EQ(st, VYO_StatusInvalidAddress);
        EXPECT_EQ(count, 40000u);
    }
    // A normal read must follow cleanly on both transports. Over TCP this also shows that the long
    // refused message left the byte stream in step for the next exchange.
    EXPECT_EQ(readOne(reg::deviceType), 0x00A1u);
}

// The count of a write says how many registers were sent, not how many the camera took. A refusal
// by the camera therefore keeps it at 2, unlike a write that never left.
TEST_P(RegisterTest, RefusedWriteStillReportsTheCountSent) {
    cam.injectFault({.kind = FaultKind::statusByte, .command = 4, .statusByte = 17});
    const uint32_t v[2] = {1, 2};
    uint32_t count = 2;
    EXPECT_EQ(VYOwriteRegister(handle, 0x0040, v, &count), VYO_StatusInvalidAddress);
    EXPECT_EQ(count, 2u);
}

// The first write is made before the switch is touched and so pins the default: flag 0x0001 and a
// checksum of 0. With the switch on, the flag is cleared and the checksum filled in.
TEST_P(RegisterTest, CrcSwitchControlsTheWritePayloadChecksum) {
    const uint32_t v = 1234;
    ASSERT_EQ(VYOwriteRegister(handle, reg::integrationTime, &v, nullptr), VYO_StatusOk);
    ASSERT_EQ(VYOsetControlCrcEnabled(handle, 1), VYO_StatusOk);
    ASSERT_EQ(VYOwriteRegister(handle, reg::integrationTime, &v, nullptr), VYO_StatusOk);
    ASSERT_EQ(VYOsetControlCrcEnabled(handle, 0), VYO_StatusOk);
    auto seen = appRequests(cam);
    // Two requests for two writes: turning the switch on and off is local to the handle and sends
    // nothing.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].flags, 0x0001);
    EXPECT_EQ(seen[0].payloadChecksum, 0u);
    EXPECT_EQ(seen[1].flags, 0x0000);
    EXPECT_EQ(seen[1].payloadChecksum, vyo::sim::wire::crc32Ieee(seen[1].payload.data(), 2));
    EXPECT_TRUE(seen[1].payloadChecksumOk);
    // 1234 is 0x04D2 and travels with its high byte first.
    EXPECT_EQ(seen[1].payload, (std::vector<uint8_t>{0x04, 0xD2}));
}

// The order of the settings matters: the global offset is stored per modulation frequency, so the
// frequency has to be set before the offset is written and read back.
TEST_P(RegisterTest, SettingsRoundTrip) {
    uint32_t u = 0;
    float f = 0;
    ASSERT_EQ(VYOsetIntegrationTime(handle, 65535), VYO_StatusOk);
    ASSERT_EQ(VYOgetIntegrationTime(handle, &u), VYO_StatusOk);
    EXPECT_EQ(u, 65535u);

    ASSERT_EQ(VYOsetFrameRate(handle, 30.9f), VYO_StatusOk);
    // Fractions are cut off, not rounded: 30.9 is stored as 30, and the getter returns what the
    // camera holds, not what was asked for.
    EXPECT_EQ(cam.registers().get(reg::frameRate), 30);
    ASSERT_EQ(VYOgetFrameRate(handle, &f), VYO_StatusOk);
    EXPECT_EQ(f, 30.0f);

    ASSERT_EQ(VYOsetModulationFrequency(handle, 7500000), VYO_StatusOk);
    // The register counts in steps of 10 kHz: 7500000 / 10000 = 750.
    EXPECT_EQ(cam.registers().get(reg::modulationFrequency), 750);
    ASSERT_EQ(VYOgetModulationFrequency(handle, &u), VYO_StatusOk);
    EXPECT_EQ(u, 7500000u);

    ASSERT_EQ(VYOsetGlobalOffset(handle, -5.9f), VYO_StatusOk); // 7.5 MHz: index 1
    // -5.9 is cut towards zero to -5 and stored as 16-bit two's complement, 0x10000 - 5 = 0xFFFB.
    // The entry before it belongs to another frequency and must stay 0.
    EXPECT_EQ(cam.registers().get(reg::globalOffsetFirst + 1), 0xFFFB);
    EXPECT_EQ(cam.registers().get(reg::globalOffsetFirst), 0);
    ASSERT_EQ(VYOgetGlobalOffset(handle, &f), VYO_StatusOk);
    EXPECT_EQ(f, -5.0f);

    ASSERT_EQ(VYOsendReset(handle), VYO_StatusOk);
    EXPECT_EQ(cam.resetCount(), 1u);
}

// The offset's register is chosen by the current modulation frequency, so an unknown frequency
// leaves no register to use. The value is put straight into the simulated registers because the
// camera refuses it as a write. The caller's float must stay untouched.
TEST_P(RegisterTest, GlobalOffsetNeedsAKnownModulationFrequency) {
    cam.registers().set(reg::modulationFrequency, 1234);
    float f = 1.0f;
    EXPECT_EQ(VYOgetGlobalOffset(handle, &f), VYO_StatusInvalidConfiguration);
    EXPECT_EQ(VYOsetGlobalOffset(handle, 3.0f), VYO_StatusInvalidConfiguration);
    EXPECT_EQ(f, 1.0f);
}

TEST_P(RegisterTest, CameraRefusingAModulationFrequencyIsReported) {
    // The camera keeps its own check too: a raw write of an unknown value is refused.
    const uint32_t v = 1234;
    EXPECT_EQ(VYOwriteRegister(handle, reg::modulationFrequency, &v, nullptr), VYO_StatusIllegalOperation);
    // The refused write leaves the earlier value in place, 2000 steps of 10 kHz, which is 20 MHz.
    EXPECT_EQ(cam.registers().get(reg::modulationFrequency), 2000);
}

// 0x8003 sets bits outside the mode field. Going from mode 3 to mode 5 turns 0x801B into 0x8013,
// so the old field must be cleared first: merely or-ing in 0x010 would leave 0x018, which is mode
// 3.
TEST_P(RegisterTest, FrameModeSetsItsFieldAndKeepsTheOtherBits) {
    cam.registers().set(reg::mode, 0x8003);
    ASSERT_EQ(VYOsetFrameMode(handle, 3), VYO_StatusOk);
    EXPECT_EQ(cam.registers().get(reg::mode), 0x8003 | 0x018);
    ASSERT_EQ(VYOsetFrameMode(handle, 5), VYO_StatusOk);
    EXPECT_EQ(cam.registers().get(reg::mode), 0x8003 | 0x010);
    auto seen = appRequests(cam);
    ASSERT_EQ(seen.size(), 6u); // read, write, read back, twice
    EXPECT_EQ(seen[1].command, 4);
}

// The rows carry stray bits around the field to show that they are ignored. 0x07F8 shows that the
// field is wider than the bits the modes use: looking at 0x038 alone would read it as mode 7. On
// failure the output keeps its -1.
TEST_P(RegisterTest, FrameModeIsReadBackFromTheModeRegister) {
    const struct {
        uint16_t modeRegister;
        VYO_Status status;
        VYO_FrameMode mode;
    } cases[] = {{0x8000, VYO_StatusOk, 1},    {0x0018 | 0x7, VYO_StatusOk, 3}, {0x0020, VYO_StatusOk, 4},
                 {0xF810, VYO_StatusOk, 5},    {0x0038, VYO_StatusOk, 7},
                 // A field that no mode sets must not read as a mode.
                 {0x0008, VYO_StatusInvalidConfiguration, -1}, {0x07F8, VYO_StatusInvalidConfiguration, -1}};
    for (const auto& k : cases) {
        cam.registers().set(reg::mode, k.modeRegister);
        VYO_FrameMode mode = -1;
        EXPECT_EQ(VYOgetFrameMode(handle, &mode), k.status) << k.modeRegister;
        EXPECT_EQ(mode, k.mode) << k.modeRegister;
    }
    ASSERT_EQ(VYOsetFrameMode(handle, 4), VYO_StatusOk);
    VYO_FrameMode mode = -1;
    ASSERT_EQ(VYOgetFrameMode(handle, &mode), VYO_StatusOk);
    EXPECT_EQ(mode, 4);
    EXPECT_EQ(VYOgetFrameMode(handle, nullptr), VYO_StatusInvalidParameter);
}

TEST_P(RegisterTest, RefusedSettingValuesSayWhichValuesTheCameraHolds) {
    const struct {
        std::function<VYO_Status(VYO_Handle)> call;
        const char* event;
    } cases[] = {
        {[](VYO_Handle h) { return VYOsetIntegrationTime(h, 70000); }, "VYOsetIntegrationTime: 70000 is outside 1 to 65535"},
        {[](VYO_Handle h) { return VYOsetFrameRate(h, 0.5f); },
         "VYOsetFrameRate: 0.5 frames/s is outside 1 to 65535 (whole frames per second)"},
        {[](VYO_Handle h) { return VYOsetModulationFrequency(h, 12000000); },
         "VYOsetModulationFrequency: 12000000 Hz is not one of 5000000, 7500000, 10000000, 15000000, 20000000, "
         "25000000, 30000000"},
        {[](VYO_Handle h) { return VYOsetGlobalOffset(h, 40000.0f); }, "VYOsetGlobalOffset: 40000 is outside -32768 to 32767"},
    };
    for (const auto& k : cases) {
        // The log is emptied for each row, so the event found must come from this call.
        EventLog::get().clear();
        EXPECT_EQ(k.call(handle), VYO_StatusInvalidParameter) << k.event;
        EXPECT_TRUE(EventLog::get().contains(k.event)) << k.event;
    }
    EXPECT_TRUE(appRequests(cam).empty());
}

// The fault hits command 4 only, so the read that starts the mode change succeeds and the write
// fails. Such a failure must keep its own status and not be reported as a mode the camera does not
// support.
TEST_P(RegisterTest, FrameModeFailingTransportIsACommunicationError) {
    cam.injectFault({.kind = FaultKind::statusByte, .command = 4, .statusByte = 16});
    EXPECT_EQ(VYOsetFrameMode(handle, 4), VYO_StatusCommunicationError);
}

TEST_P(RegisterTest, TracesNameTheFunction) {
    uint32_t v = 0;
    EventLog::get().clear();
    ASSERT_EQ(VYOgetIntegrationTime(handle, &v), VYO_StatusOk);
    // The getter goes through VYOreadRegister, so the trace carries that name, whereas
    // VYOsetFrameMode takes the handle under its own. Both the increment and the decrement must
    // appear, or the handle's use count would not balance.
    EXPECT_TRUE(EventLog::get().contains("VYOreadRegister: incHandleUseCount"));
    EXPECT_TRUE(EventLog::get().contains("VYOreadRegister: decHandleUseCount"));
    ASSERT_EQ(VYOsetFrameMode(handle, 1), VYO_StatusOk);
    EXPECT_TRUE(EventLog::get().contains("VYOsetFrameMode: incHandleUseCount"));
    EXPECT_TRUE(EventLog::get().contains("VYOsetFrameMode: decHandleUseCount"));
}

INSTANTIATE_TEST_SUITE_P(Transports, RegisterTest, testing::Values(Transport::tcp, Transport::udp), transportName);

// A camera that does not take frame mode 7.
class RefusingCameraTest : public CameraTest {
protected:
    // Static because the result is an argument to the base class constructor, at a time when this
    // object's own members do not exist yet. The two fields are those of modes 1 and 3; mode 7
    // would need 0x038.
    static vyo::sim::NetCamOptions options() {
        vyo::sim::NetCamOptions o;
        o.supportedModeFields = {0x000, 0x018};
        return o;
    }
    RefusingCameraTest() : CameraTest(options()) {}
};

// The library accepts mode 7 by itself, so this refusal has to come from the camera. The register
// starts at mode 3's field, so a partly applied change would be visible.
TEST_F(RefusingCameraTest, RefusedFrameModeIsNotSupportedAndKeepsTheRegister) {
    open(Transport::tcp);
    cam.registers().set(reg::mode, 0x0018);
    EXPECT_EQ(VYOsetFrameMode(handle, 7), VYO_StatusNotSupported);
    EXPECT_EQ(cam.registers().get(reg::mode), 0x0018);
}

// Opening applies the configured frame mode, and a failure there fails the whole open: no handle
// is handed out, and the event names the step that failed.
TEST_F(RefusingCameraTest, OpenWithARefusedFrameModeFails) {
    VYO_Config c = configFor(Transport::tcp);
    c.frameMode = 7;
    VYO_Handle h = nullptr;
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusNotSupported);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(EventLog::get().contains("VYOopen(): Error in VYOsetFrameMode  (-21)"));
}

} // namespace
} // namespace nettest
