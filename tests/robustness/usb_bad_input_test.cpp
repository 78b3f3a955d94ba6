// Bad input at every exported function of VyoUsb: null pointers in each
// position, handle 0, a closed handle (the library's handle table knows it is
// gone), out-of-range enumerations and counts, empty and short buffers, huge
// sizes. Each call returns its documented status, leaves the caller's
// outputs as they were and leaves the open handle working.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "bad_calls.h"
#include "tests/usb/usb_sim_fixture.h"

namespace {

using namespace vyo::test::badinput;

// Each entry gives a name, the bad call, the status it must return and, where the caller's data
// could be touched, a check run on the context after the call. The test calls that check for
// entries that list none too. A call whose result sits in a local copies it into c.u32[2], since
// the check sees only the context. Names become test names, so they must be unique and hold only
// letters, digits and underscores.
const std::vector<BadCall> badCalls = withSharedCalls({
    // Texts and version.
    {"StatusTextNullBuffer", [](Ctx&) { return VYOstatusToString(VYO_StatusOk, nullptr, 16); }, VYO_StatusInvalidParameter},
    {"StatusTextSizeZero", [](Ctx& c) { return VYOstatusToString(VYO_StatusOk, c.text, 0); }, VYO_StatusOutOfMemory,
     [](const Ctx& c) { return std::memcmp(c.text, "sentinel", 8) == 0; }},
    {"StatusTextOneShort", [](Ctx& c) { return VYOstatusToString(VYO_StatusOk, c.text, 12); }, VYO_StatusOutOfMemory,
     [](const Ctx& c) { return std::memcmp(c.text, "sentinel", 8) == 0; }},
    {"EventTextSizeZero", [](Ctx& c) { return VYOeventIdToString(VYO_EventIdInformation, c.text, 0); },
     VYO_StatusOutOfMemory, [](const Ctx& c) { return std::memcmp(c.text, "sentinel", 8) == 0; }},
    {"VersionBuildTextTooSmall",
     [](Ctx& c) { return VYOgetVersion(nullptr, nullptr, nullptr, c.text, 1, nullptr, nullptr); },
     VYO_StatusOutOfMemory, [](const Ctx& c) { return std::memcmp(c.text, "sentinel", 8) == 0; }},
    {"InitConfigNull", [](Ctx&) { return VYOinitConfig(nullptr); }, VYO_StatusInvalidParameter},
    // Frames.
    {"DistancesNullFrame",
     [](Ctx&) {
         // A real place for the output leaves the null frame as the argument to be refused.
         void* d = nullptr;
         return VYOgetDistances(nullptr, &d, nullptr, nullptr, nullptr, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"CloneNullSource", [](Ctx& c) { return VYOcloneFrame(nullptr, &c.frame); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.frame == reinterpret_cast<VYO_Frame*>(0x1); }},
    {"CloneNullTarget",
     [](Ctx&) {
         // The source is a valid, zeroed frame, so the refusal has to come from the null target.
         VYO_Frame f{};
         return VYOcloneFrame(&f, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"FreeFrameNull", [](Ctx&) { return VYOfreeFrame(nullptr); }, VYO_StatusInvalidParameter},
    {"FreeDeviceInfoNull", [](Ctx&) { return VYOfreeDeviceInfo(nullptr); }, VYO_StatusInvalidParameter},
    // Connection.
    {"OpenUnsupportedFrameMode",
     [](Ctx& c) {
         // All fields come from VYOinitConfig and only the frame mode is then changed, which ties
         // the expected VYO_StatusNotSupported to mode 5.
         VYO_Config cfg;
         VYOinitConfig(&cfg);
         cfg.frameMode = 5;
         // A non-null marker that is never used as a handle. The failed open must replace it with
         // null; starting from null, the entry could not tell a cleared output from an untouched
         // one.
         VYO_Handle h = reinterpret_cast<VYO_Handle>(0x77);
         VYO_Status s = VYOopen(&cfg, &h);
         // Stores 0 when the open nulled the handle and 1 when the marker or any other value is
         // left; the check accepts only 0.
         c.u32[2] = h == nullptr ? 0 : 1;
         return s;
     },
     VYO_StatusNotSupported, [](const Ctx& c) { return c.u32[2] == 0; }},
    {"CloseClosed", [](Ctx& c) { return VYOclose(&c.closed); }, VYO_StatusInvalidParameter},
    {"KeepAliveNotOffered", [](Ctx& c) { return VYOsetKeepAliveMsgInterval(c.open, 1.0f); }, VYO_StatusNotSupported},
    {"ControlCrcNotOffered", [](Ctx& c) { return VYOsetControlCrcEnabled(c.open, 1); }, VYO_StatusNotSupported},
    {"DiscoveryNullCallback", [](Ctx&) { return VYOstartDiscovery(nullptr, nullptr); }, VYO_StatusInvalidParameter},
    // Frames from the camera.
    {"GetFrameClosed", [](Ctx& c) { return VYOgetFrame(c.closed, &c.frame, 0); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.frame == nullptr || c.frame == reinterpret_cast<VYO_Frame*>(0x1); }},
    // Registers.
    {"ReadRegisterClosed", [](Ctx& c) { return VYOreadRegister(c.closed, 1, c.u32, nullptr); },
     VYO_StatusInvalidParameter},
    {"ReadRegisterNullData", [](Ctx& c) { return VYOreadRegister(c.open, 1, nullptr, &c.u32[1]); },
     VYO_StatusInvalidParameter},
    {"ReadRegisterRunPast255",
     [](Ctx& c) {
         // The count goes in as the number of registers wanted and comes back as the number read.
         // Two registers from 255 would be 255 and 256; the run ends after the first, so the call
         // reports an error and the count must be 1.
         uint32_t count = 2;
         // The values go to a local array, which keeps c.u32 free to carry the count to the check.
         uint32_t data[2] = {sentinel, sentinel};
         VYO_Status s = VYOreadRegister(c.open, 255, data, &count);
         c.u32[2] = count;
         return s;
     },
     VYO_StatusDeviceUnreachable, [](const Ctx& c) { return c.u32[2] == 1; }},
    {"ReadLibraryRegisterCount2",
     [](Ctx& c) {
         // Here a count of 2 is refused outright as a parameter error, unlike the run from 255,
         // which is cut short and reports how far it got.
         uint32_t count = 2;
         return VYOreadRegister(c.open, 480, c.u32, &count);
     },
     VYO_StatusInvalidParameter},
    {"ReadUnknownLibraryRegister", [](Ctx& c) { return VYOreadRegister(c.open, 300, c.u32, nullptr); },
     VYO_StatusInvalidAddress},
    {"ReadHugeAddress", [](Ctx& c) { return VYOreadRegister(c.open, 0xFFFFFFFFu, c.u32, nullptr); },
     VYO_StatusInvalidAddress},
    {"WriteRegisterClosed",
     [](Ctx& c) {
         // A valid value to write, so that the closed handle is what gets refused.
         uint32_t v = 1;
         return VYOwriteRegister(c.closed, 10, &v, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"WriteRegisterNullData", [](Ctx& c) { return VYOwriteRegister(c.open, 10, nullptr, nullptr); },
     VYO_StatusInvalidParameter},
    {"WriteFilterWindow4",
     [](Ctx& c) {
         // Register 486 exists and takes other values: the stress suite writes 5 to it and expects
         // success. The error is therefore about the value 4, not the address.
         uint32_t v = 4;
         return VYOwriteRegister(c.open, 486, &v, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"WriteUnknownLibraryRegister",
     [](Ctx& c) {
         // The same value as in the entry before, but the answer must now be
         // VYO_StatusInvalidAddress, because the register itself is unknown.
         uint32_t v = 4;
         return VYOwriteRegister(c.open, 0x7FFFFFFF, &v, nullptr);
     },
     VYO_StatusInvalidAddress},
    {"SendResetNotOffered", [](Ctx& c) { return VYOsendReset(c.open); }, VYO_StatusNotSupported},
    // Settings.
    {"FrameModeClosed", [](Ctx& c) { return VYOsetFrameMode(c.closed, 1); }, VYO_StatusInvalidParameter},
    {"FrameMode5", [](Ctx& c) { return VYOsetFrameMode(c.open, 5); }, VYO_StatusNotSupported},
    {"GetIntegrationTimeClosed", [](Ctx& c) { return VYOgetIntegrationTime(c.closed, c.u32); },
     VYO_StatusInvalidParameter},
    {"SetIntegrationTimeZero", [](Ctx&) { return VYOsetIntegrationTime(zero, 100); }, VYO_StatusInvalidParameter},
    {"GetFrameModeClosed", [](Ctx& c) { return VYOgetFrameMode(c.closed, reinterpret_cast<VYO_FrameMode*>(&c.u32[0])); }, VYO_StatusInvalidParameter},
    {"GetFrameRateClosed", [](Ctx& c) { return VYOgetFrameRate(c.closed, &c.f); }, VYO_StatusInvalidParameter},
    {"SetFrameRateZero", [](Ctx&) { return VYOsetFrameRate(zero, 10.0f); }, VYO_StatusInvalidParameter},
    {"GetModulationNotOffered", [](Ctx& c) { return VYOgetModulationFrequency(c.open, c.u32); },
     VYO_StatusNotSupported},
    {"SetModulationNotOffered", [](Ctx& c) { return VYOsetModulationFrequency(c.open, 20000000); },
     VYO_StatusNotSupported},
    {"GetGlobalOffsetClosed", [](Ctx& c) { return VYOgetGlobalOffset(c.closed, &c.f); }, VYO_StatusInvalidParameter},
    {"SetGlobalOffsetZero", [](Ctx&) { return VYOsetGlobalOffset(zero, 1.0f); }, VYO_StatusInvalidParameter},
    {"SaveConfigClosed", [](Ctx& c) { return VYOwriteCurrentConfigToNvm(c.closed); }, VYO_StatusInvalidParameter},
    {"RestoreDefaultsNotOffered", [](Ctx& c) { return VYOrestoreDefaultConfig(c.open); }, VYO_StatusNotSupported},
    // Device information.
    {"DeviceInfoClosed", [](Ctx& c) { return VYOgetDeviceInfo(c.closed, &c.info); }, VYO_StatusInvalidParameter,
     [](const Ctx& c) { return c.info == nullptr || c.info == reinterpret_cast<VYO_DeviceInfo*>(0x1); }},
    // Flash.
    {"FirmwareMissingFile", [](Ctx& c) { return VYOfirmwareUpdate(c.open, "/nonexistent/vyo-firmware.bin", nullptr); },
     VYO_StatusInvalidParameter},
});

// GoogleTest builds a new fixture for each entry, so whatever one call writes into the context
// cannot reach the next.
class UsbBadInput : public vyo::test::usb::SimTest, public ::testing::WithParamInterface<BadCall> {
protected:
    void SetUp() override {
        // The override hides the base version, which has to be called by hand before the simulated
        // cameras are used.
        vyo::test::usb::SimTest::SetUp();
        usbcam_sim_attach(101);
        usbcam_sim_attach(102);
        ctx_.open = open(101);
        // The handle to be closed comes from a second camera, so the one on camera 101 stays open
        // beside it. A failed assertion below ends the set-up, and GoogleTest then skips the test
        // body.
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
    // Reads register 1 as a baseline through the open handle. This is an assertion because the
    // comparison at the end means nothing without it.
    ASSERT_EQ(VYOreadRegister(ctx_.open, 1, &before, nullptr), VYO_StatusOk);
    // The call must run before the check, which reads what the call left in the context, such as
    // the count in c.u32[2].
    EXPECT_EQ(k.call(ctx_), k.expected);
    EXPECT_TRUE(k.unchanged(ctx_));
    // The open handle is unharmed.
    uint32_t after = 0;
    EXPECT_EQ(VYOreadRegister(ctx_.open, 1, &after, nullptr), VYO_StatusOk);
    EXPECT_EQ(after, before);
    // Only the handle on camera 101 may hold a slot. A refused open that kept its slot would make
    // this 2, and a call that closed the wrong handle would make it 0.
    EXPECT_EQ(vyo::test::usb::slotsInUse(), 1);
}

// The entry's name replaces the default index, giving for example
// EveryFunction/UsbBadInput.ReturnsItsStatusAndChangesNothing/CloseClosed, so a failure or a
// filter points at one call.
INSTANTIATE_TEST_SUITE_P(EveryFunction, UsbBadInput, ::testing::ValuesIn(badCalls),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
