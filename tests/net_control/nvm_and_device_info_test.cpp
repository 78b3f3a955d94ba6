// Configuration commands (save to non-volatile memory, restore defaults) and
// the device information record.
#include <gtest/gtest.h>

#include <cstring>

#include "camera_fixture.h"

namespace vyo::test {
namespace {

// Saving and restoring take several exchanges: an unlock, a command, polls until the camera
// answers, then a read of the result. The device information record is likewise gathered from
// separate register reads. The tests make the public calls against a simulated camera and compare
// the returned status, the logged text and the requests the camera recorded. The helper here
// recognises a write of exactly one register with a given value, high byte first, and checks the
// payload size before it indexes the bytes.
bool writes(const vyo::sim::net::ControlRequest& r, uint16_t address, uint16_t value) {
    return r.command == 4 && r.registerAddress() == address && r.payload.size() == 2 &&
           ((r.payload[0] << 8) | r.payload[1]) == value;
}

using ConfigCommandTest = CameraTransportTest;

TEST_P(ConfigCommandTest, SaveUnlocksCommandsAndWaitsForTheResult) {
    ASSERT_EQ(VYOwriteCurrentConfigToNvm(handle), VYO_StatusOk);
    auto seen = appRequests(cam);
    // Only a lower limit is given, because the number of polls depends on how soon the camera
    // answers. It also keeps the indexes below in range; the result read is found as the last
    // request.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(writes(seen[0], reg::unlock, 0x4877));
    EXPECT_TRUE(writes(seen[1], reg::configCommand, 0xDD9E));
    EXPECT_EQ(seen[2].registerAddress(), reg::deviceType);
    EXPECT_EQ(seen.back().registerAddress(), reg::configResult);
}

TEST_P(ConfigCommandTest, RestoreBringsBackTheDefaults) {
    // Any value other than the default 700 would do; without this change the restore could do
    // nothing and still pass.
    ASSERT_EQ(VYOsetIntegrationTime(handle, 1234), VYO_StatusOk);
    ASSERT_EQ(VYOrestoreDefaultConfig(handle), VYO_StatusOk);
    EXPECT_EQ(cam.registers().get(reg::integrationTime), 700);
    // The command is sent once and not repeated while the library waits for the outcome.
    EXPECT_EQ(cam.countRequests([](const auto& r) { return writes(r, reg::configCommand, 0x909A); }), 1u);
    // The ports the camera listens on are not among the settings restored.
    VYO_DeviceInfo* info = nullptr;
    ASSERT_EQ(VYOgetDeviceInfo(handle, &info), VYO_StatusOk);
    EXPECT_EQ(info->netPort1, cam.tcpControlPort());
    EXPECT_EQ(info->netPort2, cam.udpControlPort());
    // Rules out a match between two zeros in the port check above.
    EXPECT_NE(info->netPort1, 0u);
    VYOfreeDeviceInfo(info);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConfigCommandTest, testing::Values(Transport::tcp, Transport::udp), transportName);

using ConfigCommandFailureTest = CameraTest;

TEST_F(ConfigCommandFailureTest, FailedCommandReportsTheResultValue) {
    open(Transport::tcp);
    // The camera still accepts the command write here; the failure shows only in the result
    // register, whose value 3 ends up in the message.
    cam.setConfigCommandOutcome(3);
    EXPECT_EQ(VYOwriteCurrentConfigToNvm(handle), VYO_StatusRuntimeError);
    EXPECT_TRUE(EventLog::get().contains("VYOwriteCurrentConfigToNvm() failed  (3)"));
}

TEST_F(ConfigCommandFailureTest, RefusedUnlockReturnsItsStatus) {
    open(Transport::tcp);
    // The fault hits the unlock write alone. Status byte 16 reaches the caller as
    // VYO_StatusIllegalOperation, not as the general runtime error of a failed command.
    cam.injectFault({.kind = FaultKind::statusByte, .command = 4, .address = reg::unlock, .statusByte = 16});
    EXPECT_EQ(VYOwriteCurrentConfigToNvm(handle), VYO_StatusIllegalOperation);
    // After a refused unlock the command itself must not be sent.
    EXPECT_EQ(cam.countRequests([](const auto& r) { return r.command == 4 && r.registerAddress() == reg::configCommand; }),
              0u);
}

class WrongUnlockCameraTest : public CameraTest {
protected:
    // Static because it runs while the base class is still to be constructed, when no member of
    // this object may be used yet.
    static vyo::sim::net::NetCamOptions options() {
        vyo::sim::net::NetCamOptions o;
        o.unlockValue = 0x1111;
        return o;
    }
    WrongUnlockCameraTest() : CameraTest(options()) {}
};

// Unlike a refused unlock, the write of the library's 0x4877 is accepted here but does not match
// 0x1111. The failure is therefore found only at the end, as result value 2.
TEST_F(WrongUnlockCameraTest, CameraWithAnotherUnlockValueFailsTheCommand) {
    open(Transport::udp);
    EXPECT_EQ(VYOrestoreDefaultConfig(handle), VYO_StatusRuntimeError);
    EXPECT_TRUE(EventLog::get().contains("VYOrestoreDefaultConfig() failed  (2)"));
}

// A camera that answers nothing for a while after a configuration command.
class RebootingCameraTest : public CameraTest {
protected:
    static vyo::sim::net::NetCamOptions options() {
        vyo::sim::net::NetCamOptions o;
        // The silence has to be long enough to swallow at least one poll, or the test below would
        // not exercise the waiting.
        o.configCommandSilentMs = 300;
        return o;
    }
    RebootingCameraTest() : CameraTest(options()) {}
};

TEST_F(RebootingCameraTest, SaveWaitsUntilTheCameraAnswersAgain) {
    open(Transport::udp);
    // An unanswered poll must not end the save with an error: the library keeps asking until the
    // camera is back.
    EXPECT_EQ(VYOwriteCurrentConfigToNvm(handle), VYO_StatusOk);
    // Device-type polls went unanswered before one got through.
    EXPECT_GE(cam.countRequests([](const auto& r) { return r.command == 3 && r.registerAddress() == reg::deviceType; }),
              2u);
}

class DeviceInfoTest : public CameraTest {
protected:
    static vyo::sim::net::NetCamOptions options() {
        vyo::sim::net::NetCamOptions o;
        o.serialNumber = 0x00BC614E; // 12345678
        // 0x0842 has bits 11, 6 and 1 set, which the record splits into major 1, minor 1 and
        // firmwareVersionNonFunc 2.
        o.firmwareVersion = 0x0842;
        return o;
    }
    DeviceInfoTest() : CameraTest(options()) {}
};

TEST_F(DeviceInfoTest, FieldsComeFromTheRegisters) {
    open(Transport::tcp);
    // Each address takes two registers, high word first: 0x0A0B and 0x0C0D become the bytes 0A 0B
    // 0C 0D. With four different bytes, swapped words or swapped bytes would show.
    cam.registers().set(reg::netAddress1High, 0x0A0B);
    cam.registers().set(reg::netAddress1Low, 0x0C0D);
    cam.registers().set(reg::netAddress2High, 0xFFFF);
    cam.registers().set(reg::netAddress2Low, 0xFF00);
    cam.registers().set(reg::netAddress3High, 0xC0A8);
    cam.registers().set(reg::netAddress3Low, 0x0102);
    // Three different ports, so that a field filled from the wrong register is noticed.
    cam.registers().set(reg::netPort1, 10001);
    cam.registers().set(reg::netPort2, 10002);
    cam.registers().set(reg::netPort3, 10003);
    VYO_DeviceInfo* info = nullptr;
    ASSERT_EQ(VYOgetDeviceInfo(handle, &info), VYO_StatusOk);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->deviceType, 0x00A1u);
    ASSERT_NE(info->productOrderNumber, nullptr);
    EXPECT_STREQ(info->productOrderNumber, "V3N-100-A1");
    // Joined from two registers: 0x00BC in the high word and 0x614E in the low word make 12345678.
    EXPECT_EQ(info->serialNumber, 12345678u);
    EXPECT_EQ(info->firmwareVersionMajor, 1u);
    EXPECT_EQ(info->firmwareVersionMinor, 1u);
    EXPECT_EQ(info->firmwareVersionNonFunc, 2u);
    auto bytes = [](const uint8_t* p, uint32_t n) { return std::vector<uint8_t>(p, p + n); };
    // Asserted first because the next line reads four bytes whatever the length says.
    ASSERT_EQ(info->netAddress1Len, 4u);
    EXPECT_EQ(bytes(info->netAddress1, 4), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(bytes(info->netAddress2, info->netAddress2Len), (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(bytes(info->netAddress3, info->netAddress3Len), (std::vector<uint8_t>{192, 168, 1, 2}));
    EXPECT_EQ(info->netPort1, 10001);
    EXPECT_EQ(info->netPort2, 10002);
    EXPECT_EQ(info->netPort3, 10003);
    EXPECT_EQ(VYOfreeDeviceInfo(info), VYO_StatusOk);
    // Thirteen reads, each a transaction of its own, in the documented order.
    auto seen = appRequests(cam);
    // Reading neighbouring registers in one request would change this count. The assertion also
    // keeps the loop below within the recorded requests.
    ASSERT_EQ(seen.size(), 13u);
    // The order does not follow the addresses: 0x0246 is read before 0x0244, and 0x024B before
    // 0x024A.
    const uint16_t order[] = {0x0006, 0x000C, 0x000D, 0x0008, 0x0246, 0x0247, 0x024C,
                              0x024D, 0x024E, 0x0244, 0x0245, 0x024B, 0x024A};
    for (size_t k = 0; k < std::size(order); ++k) EXPECT_EQ(seen[k].registerAddress(), order[k]) << k;
}

TEST_F(DeviceInfoTest, UnknownDeviceTypeHasNoProductNumber) {
    open(Transport::udp);
    cam.registers().set(reg::deviceType, 0x7777);
    VYO_DeviceInfo* info = nullptr;
    ASSERT_EQ(VYOgetDeviceInfo(handle, &info), VYO_StatusOk);
    // An unknown type is no error: the call succeeds and fills the other fields, so users of the
    // record must expect a null product number.
    EXPECT_EQ(info->productOrderNumber, nullptr);
    EXPECT_EQ(info->deviceType, 0x7777u);
    EXPECT_EQ(info->serialNumber, 12345678u);
    EXPECT_NE(info->netAddress1, nullptr);
    VYOfreeDeviceInfo(info);
}

TEST_F(DeviceInfoTest, CameraFallingSilentAfterTheSerialNumberGivesNoRecord) {
    open(Transport::udp);
    // Dropping every read of this register, not just one, means that repeating the read could not
    // help.
    cam.injectFault({.kind = FaultKind::drop, .count = vyo::sim::net::forever, .command = 3, .address = reg::firmwareVersion});
    // A non-null start value, never dereferenced, so that the null found afterwards must have been
    // written by the call.
    VYO_DeviceInfo* info = reinterpret_cast<VYO_DeviceInfo*>(1);
    // A register read that times out by itself gives VYO_StatusDeviceUnreachable; this call
    // reports its failed reads as a communication error instead.
    EXPECT_EQ(VYOgetDeviceInfo(handle, &info), VYO_StatusCommunicationError);
    EXPECT_EQ(info, nullptr);
    // The early exit must still pass through the step that gives back the handle's use count.
    EXPECT_TRUE(EventLog::get().contains("VYOgetDeviceInfo: decHandleUseCount"));
}

} // namespace
} // namespace vyo::test
