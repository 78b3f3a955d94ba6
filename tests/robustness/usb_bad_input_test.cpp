// Bad input at every exported function of VyoUsb: null pointers in each
// position, handle 0, a closed handle (the library's handle table knows it is
// gone), out-of-range enumerations and counts, empty and short buffers, huge
// sizes. Each call returns its documented status, leaves the caller's
// outputs as they were and leaves the open handle working.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/usb/usb_sim_fixture.h"

namespace {

constexpr uint32_t sentinel = 0xA5A5A5A5u;

struct Outputs {
    uint32_t u32[4] = {sentinel, sentinel, sentinel, sentinel};
    float f = -123.5f;
    char text[9] = "sentinel";
    VYO_Frame* frame = reinterpret_cast<VYO_Frame*>(0x1);
    VYO_DeviceInfo* info = reinterpret_cast<VYO_DeviceInfo*>(0x1);
};

struct Ctx {
    VYO_Handle open = nullptr;
    VYO_Handle closed = nullptr;
    Outputs out;
};

struct BadCall {
    const char* name;
    std::function<VYO_Status(Ctx&)> call;
    VYO_Status expected;
    // What must be unchanged afterwards (true when it is).
    std::function<bool(const Ctx&)> unchanged = [](const Ctx& c) {
        return c.out.u32[0] == sentinel && c.out.u32[1] == sentinel && c.out.f == -123.5f;
    };
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

VYO_Handle zero = nullptr;

const BadCall badCalls[] = {
    // Texts and version.
    {"StatusTextNullBuffer", [](Ctx&) { return VYOstatusToString(VYO_StatusOk, nullptr, 16); }, VYO_StatusInvalidParameter},
    {"StatusTextSizeZero", [](Ctx& c) { return VYOstatusToString(VYO_StatusOk, c.out.text, 0); }, VYO_StatusOutOfMemory,
     [](const Ctx& c) { return std::memcmp(c.out.text, "sentinel", 8) == 0; }},
    {"StatusTextOneShort", [](Ctx& c) { return VYOstatusToString(VYO_StatusOk, c.out.text, 12); }, VYO_StatusOutOfMemory,
     [](const Ctx& c) { return std::memcmp(c.out.text, "sentinel", 8) == 0; }},
    {"EventTextSizeZero", [](Ctx& c) { return VYOeventIdToString(VYO_EventIdInformation, c.out.text, 0); },
     VYO_StatusOutOfMemory, [](const Ctx& c) { return std::memcmp(c.out.text, "sentinel", 8) == 0; }},
    {"VersionBuildTextTooSmall",
     [](Ctx& c) { return VYOgetVersion(nullptr, nullptr, nullptr, c.out.text, 1, nullptr, nullptr); },
     VYO_StatusOutOfMemory, [](const Ctx& c) { return std::memcmp(c.out.text, "sentinel", 8) == 0; }},
    {"InitConfigNull", [](Ctx&) { return VYOinitConfig(nullptr); }, VYO_StatusInvalidParameter},
    // Frames.
    {"DistancesNullFrame",
     [](Ctx&) {
         void* d = nullptr;
         return VYOgetDistances(nullptr, &d, nullptr, nullptr, nullptr, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"CloneNullSource", [](Ctx& c) { return VYOcloneFrame(nullptr, &c.out.frame); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.out.frame == reinterpret_cast<VYO_Frame*>(0x1); }},
    {"CloneNullTarget",
     [](Ctx&) {
         VYO_Frame f{};
         return VYOcloneFrame(&f, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"FreeFrameNull", [](Ctx&) { return VYOfreeFrame(nullptr); }, VYO_StatusInvalidParameter},
    {"FreeDeviceInfoNull", [](Ctx&) { return VYOfreeDeviceInfo(nullptr); }, VYO_StatusInvalidParameter},
    // Connection.
    {"OpenNullConfig",
     [](Ctx&) {
         VYO_Handle h = nullptr;
         return VYOopen(nullptr, &h);
     },
     VYO_StatusInvalidParameter},
    {"OpenNullHandleOut",
     [](Ctx&) {
         VYO_Config cfg;
         VYOinitConfig(&cfg);
         return VYOopen(&cfg, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"OpenUnsupportedFrameMode",
     [](Ctx& c) {
         VYO_Config cfg;
         VYOinitConfig(&cfg);
         cfg.frameMode = 5;
         VYO_Handle h = reinterpret_cast<VYO_Handle>(0x77);
         VYO_Status s = VYOopen(&cfg, &h);
         c.out.u32[2] = h == nullptr ? 0 : 1;
         return s;
     },
     VYO_StatusNotSupported, [](const Ctx& c) { return c.out.u32[2] == 0; }},
    {"CloseNullPointer", [](Ctx&) { return VYOclose(nullptr); }, VYO_StatusInvalidParameter},
    {"CloseZero", [](Ctx&) { return VYOclose(&zero); }, VYO_StatusInvalidParameter},
    {"CloseClosed", [](Ctx& c) { return VYOclose(&c.closed); }, VYO_StatusInvalidParameter},
    {"KeepAliveNotOffered", [](Ctx& c) { return VYOsetKeepAliveMsgInterval(c.open, 1.0f); }, VYO_StatusNotSupported},
    {"ControlCrcNotOffered", [](Ctx& c) { return VYOsetControlCrcEnabled(c.open, 1); }, VYO_StatusNotSupported},
    {"DiscoveryNullCallback", [](Ctx&) { return VYOstartDiscovery(nullptr, nullptr); }, VYO_StatusInvalidParameter},
    {"StopDiscovery", [](Ctx&) { return VYOstopDiscovery(); }, VYO_StatusNotSupported},
    // Frames from the camera.
    {"GetFrameZero", [](Ctx& c) { return VYOgetFrame(zero, &c.out.frame, 0); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.out.frame == nullptr || c.out.frame == reinterpret_cast<VYO_Frame*>(0x1); }},
    {"GetFrameClosed", [](Ctx& c) { return VYOgetFrame(c.closed, &c.out.frame, 0); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.out.frame == nullptr || c.out.frame == reinterpret_cast<VYO_Frame*>(0x1); }},
    {"GetFrameNullOut", [](Ctx& c) { return VYOgetFrame(c.open, nullptr, 0); }, VYO_StatusInvalidParameter},
    // Registers.
    {"ReadRegisterZero", [](Ctx& c) { return VYOreadRegister(zero, 1, c.out.u32, nullptr); }, VYO_StatusInvalidParameter},
    {"ReadRegisterClosed", [](Ctx& c) { return VYOreadRegister(c.closed, 1, c.out.u32, nullptr); },
     VYO_StatusInvalidParameter},
    {"ReadRegisterNullData", [](Ctx& c) { return VYOreadRegister(c.open, 1, nullptr, &c.out.u32[1]); },
     VYO_StatusInvalidParameter},
    {"ReadRegisterRunPast255",
     [](Ctx& c) {
         uint32_t count = 2;
         uint32_t data[2] = {sentinel, sentinel};
         VYO_Status s = VYOreadRegister(c.open, 255, data, &count);
         c.out.u32[2] = count;
         return s;
     },
     VYO_StatusDeviceUnreachable, [](const Ctx& c) { return c.out.u32[2] == 1; }},
    {"ReadLibraryRegisterCount2",
     [](Ctx& c) {
         uint32_t count = 2;
         return VYOreadRegister(c.open, 480, c.out.u32, &count);
     },
     VYO_StatusInvalidParameter},
    {"ReadUnknownLibraryRegister", [](Ctx& c) { return VYOreadRegister(c.open, 300, c.out.u32, nullptr); },
     VYO_StatusInvalidAddress},
    {"ReadHugeAddress", [](Ctx& c) { return VYOreadRegister(c.open, 0xFFFFFFFFu, c.out.u32, nullptr); },
     VYO_StatusInvalidAddress},
    {"WriteRegisterZero",
     [](Ctx&) {
         uint32_t v = 1;
         return VYOwriteRegister(zero, 10, &v, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"WriteRegisterClosed",
     [](Ctx& c) {
         uint32_t v = 1;
         return VYOwriteRegister(c.closed, 10, &v, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"WriteRegisterNullData", [](Ctx& c) { return VYOwriteRegister(c.open, 10, nullptr, nullptr); },
     VYO_StatusInvalidParameter},
    {"WriteFilterWindow4",
     [](Ctx& c) {
         uint32_t v = 4;
         return VYOwriteRegister(c.open, 486, &v, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"WriteUnknownLibraryRegister",
     [](Ctx& c) {
         uint32_t v = 4;
         return VYOwriteRegister(c.open, 0x7FFFFFFF, &v, nullptr);
     },
     VYO_StatusInvalidAddress},
    {"SendResetNotOffered", [](Ctx& c) { return VYOsendReset(c.open); }, VYO_StatusNotSupported},
    // Settings.
    {"FrameModeZeroHandle", [](Ctx&) { return VYOsetFrameMode(zero, 1); }, VYO_StatusInvalidParameter},
    {"FrameModeClosed", [](Ctx& c) { return VYOsetFrameMode(c.closed, 1); }, VYO_StatusInvalidParameter},
    {"FrameMode5", [](Ctx& c) { return VYOsetFrameMode(c.open, 5); }, VYO_StatusNotSupported},
    {"FrameModeNegative", [](Ctx& c) { return VYOsetFrameMode(c.open, -1); }, VYO_StatusNotSupported},
    {"FrameModeHuge", [](Ctx& c) { return VYOsetFrameMode(c.open, 0x7FFFFFFF); }, VYO_StatusNotSupported},
    {"GetIntegrationTimeNull", [](Ctx& c) { return VYOgetIntegrationTime(c.open, nullptr); }, VYO_StatusInvalidParameter},
    {"GetIntegrationTimeZero", [](Ctx& c) { return VYOgetIntegrationTime(zero, c.out.u32); }, VYO_StatusInvalidParameter},
    {"GetIntegrationTimeClosed", [](Ctx& c) { return VYOgetIntegrationTime(c.closed, c.out.u32); },
     VYO_StatusInvalidParameter},
    {"SetIntegrationTimeZero", [](Ctx&) { return VYOsetIntegrationTime(zero, 100); }, VYO_StatusInvalidParameter},
    {"GetFrameRateNull", [](Ctx& c) { return VYOgetFrameRate(c.open, nullptr); }, VYO_StatusInvalidParameter},
    {"GetFrameModeNull", [](Ctx& c) { return VYOgetFrameMode(c.open, nullptr); }, VYO_StatusInvalidParameter},
    {"GetFrameModeClosed", [](Ctx& c) { return VYOgetFrameMode(c.closed, reinterpret_cast<VYO_FrameMode*>(&c.out.u32[0])); }, VYO_StatusInvalidParameter},
    {"GetFrameRateClosed", [](Ctx& c) { return VYOgetFrameRate(c.closed, &c.out.f); }, VYO_StatusInvalidParameter},
    {"SetFrameRateZero", [](Ctx&) { return VYOsetFrameRate(zero, 10.0f); }, VYO_StatusInvalidParameter},
    {"GetModulationNotOffered", [](Ctx& c) { return VYOgetModulationFrequency(c.open, c.out.u32); },
     VYO_StatusNotSupported},
    {"SetModulationNotOffered", [](Ctx& c) { return VYOsetModulationFrequency(c.open, 20000000); },
     VYO_StatusNotSupported},
    {"GetGlobalOffsetNull", [](Ctx& c) { return VYOgetGlobalOffset(c.open, nullptr); }, VYO_StatusInvalidParameter},
    {"GetGlobalOffsetClosed", [](Ctx& c) { return VYOgetGlobalOffset(c.closed, &c.out.f); }, VYO_StatusInvalidParameter},
    {"SetGlobalOffsetZero", [](Ctx&) { return VYOsetGlobalOffset(zero, 1.0f); }, VYO_StatusInvalidParameter},
    {"SaveConfigZero", [](Ctx&) { return VYOwriteCurrentConfigToNvm(zero); }, VYO_StatusInvalidParameter},
    {"SaveConfigClosed", [](Ctx& c) { return VYOwriteCurrentConfigToNvm(c.closed); }, VYO_StatusInvalidParameter},
    {"RestoreDefaultsNotOffered", [](Ctx& c) { return VYOrestoreDefaultConfig(c.open); }, VYO_StatusNotSupported},
    // Device information.
    {"DeviceInfoNullOut", [](Ctx& c) { return VYOgetDeviceInfo(c.open, nullptr); }, VYO_StatusInvalidParameter},
    {"DeviceInfoZero", [](Ctx& c) { return VYOgetDeviceInfo(zero, &c.out.info); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.out.info == nullptr || c.out.info == reinterpret_cast<VYO_DeviceInfo*>(0x1); }},
    {"DeviceInfoClosed", [](Ctx& c) { return VYOgetDeviceInfo(c.closed, &c.out.info); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.out.info == nullptr || c.out.info == reinterpret_cast<VYO_DeviceInfo*>(0x1); }},
    // Flash.
    {"FlashNullRequest", [](Ctx& c) { return VYOflashUpdate(c.open, nullptr, nullptr); }, VYO_StatusInvalidParameter},
    {"FlashZeroHandle",
     [](Ctx&) {
         static const uint8_t image[8] = {};
         VYO_FlashUpdateConfig r{};
         r.target = VYO_FlashTargetFirmware;
         r.data = image;
         r.dataLen = sizeof image;
         return VYOflashUpdate(zero, &r, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"FlashNullData",
     [](Ctx& c) {
         VYO_FlashUpdateConfig r{};
         r.target = VYO_FlashTargetFirmware;
         r.dataLen = 100;
         return VYOflashUpdate(c.open, &r, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"FirmwareNullFile", [](Ctx& c) { return VYOfirmwareUpdate(c.open, nullptr, nullptr); }, VYO_StatusInvalidParameter},
    {"FirmwareMissingFile", [](Ctx& c) { return VYOfirmwareUpdate(c.open, "/nonexistent/vyo-firmware.bin", nullptr); },
     VYO_StatusInvalidParameter},
};

class UsbBadInput : public vyo::test::usb::SimTest, public ::testing::WithParamInterface<BadCall> {
protected:
    void SetUp() override {
        vyo::test::usb::SimTest::SetUp();
        usbcam_sim_attach(101);
        usbcam_sim_attach(102);
        ctx_.open = open(101);
        VYO_Handle gone = open(102);
        ASSERT_EQ(close(gone), VYO_StatusOk);
        ctx_.closed = gone;
    }
    Ctx ctx_;
};

TEST_P(UsbBadInput, ReturnsItsStatusAndChangesNothing) {
    const BadCall& k = GetParam();
    ASSERT_NE(ctx_.open, nullptr);
    uint32_t before = 0;
    ASSERT_EQ(VYOreadRegister(ctx_.open, 1, &before, nullptr), VYO_StatusOk);
    EXPECT_EQ(k.call(ctx_), k.expected);
    EXPECT_TRUE(k.unchanged(ctx_));
    // The open handle is unharmed.
    uint32_t after = 0;
    EXPECT_EQ(VYOreadRegister(ctx_.open, 1, &after, nullptr), VYO_StatusOk);
    EXPECT_EQ(after, before);
    EXPECT_EQ(vyo::test::usb::slotsInUse(), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, UsbBadInput, ::testing::ValuesIn(badCalls),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
