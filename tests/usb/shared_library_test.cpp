// libVyoUsb.so loaded the way an application loads it: every function of the
// public header is exported, and a camera behind the simulator opens.
#include <gtest/gtest.h>

#include <string>

#include "support/exported_name.h"
#include "support/os_process.h"
#include "sim/usbcam/usbcam_sim.h"
#include "vyo/vyo.h"

namespace {

// Loads the library at run time and calls it through looked-up addresses, as a program without
// link-time references to it would. Each test starts with a reset simulator and a fresh load, and
// ends with the library closed before the simulator is reset again. One test looks up a list of
// exported names; the other attaches a camera with a direct simulator call and then opens it
// through the library, so both sides must see the same simulator state.
class SharedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        usbcam_sim_reset();
        lib = vyo::os::loadLibrary(VYO_USB_LIBRARY);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no lookup runs on a
        // null library.
        ASSERT_NE(lib, nullptr) << vyo::os::lastLibraryError();
    }
    void TearDown() override {
        vyo::os::closeLibrary(lib);
        usbcam_sim_reset();
    }
    // F is a function type such as decltype(VYOopen), which names the signature without linking to
    // the function. Its pointer type also goes to exportedName, so the spelling looked up can
    // depend on the signature.
    template <class F>
    F* fn(const char* name) {
        return reinterpret_cast<F*>(vyo::os::findSymbol(lib, vyo::exportedName<F*>(name).c_str()));
    }
    void* lib = nullptr;
};

TEST_F(SharedLibrary, ExportsTheWholeInterface) {
// decltype does not evaluate &f, so the header's declaration is enough and no link reference
// arises. A function dropped from the header stops this from compiling.
#define EXPORT_OF(f) vyo::exportedName<decltype(&f)>(#f)
    const std::string names[] = {
        EXPORT_OF(VYOstatusToString), EXPORT_OF(VYOeventIdToString), EXPORT_OF(VYOgetVersion),
        EXPORT_OF(VYOinitConfig), EXPORT_OF(VYOgetConfigStructOrg), EXPORT_OF(VYOgetDistances),
        EXPORT_OF(VYOgetAmplitudes), EXPORT_OF(VYOgetFlags), EXPORT_OF(VYOgetXYZcoordinates),
        EXPORT_OF(VYOcloneFrame), EXPORT_OF(VYOfreeFrame), EXPORT_OF(VYOfreeDeviceInfo), EXPORT_OF(VYOopen),
        EXPORT_OF(VYOclose), EXPORT_OF(VYOisRunning), EXPORT_OF(VYOisConnected),
        EXPORT_OF(VYOsetKeepAliveMsgInterval), EXPORT_OF(VYOsetControlCrcEnabled), EXPORT_OF(VYOstartDiscovery),
        EXPORT_OF(VYOstopDiscovery), EXPORT_OF(VYOgetFrame), EXPORT_OF(VYOreadRegister), EXPORT_OF(VYOwriteRegister),
        EXPORT_OF(VYOsendReset), EXPORT_OF(VYOsetFrameMode), EXPORT_OF(VYOgetIntegrationTime),
        EXPORT_OF(VYOsetIntegrationTime), EXPORT_OF(VYOgetFrameRate), EXPORT_OF(VYOsetFrameRate),
        EXPORT_OF(VYOgetModulationFrequency), EXPORT_OF(VYOsetModulationFrequency), EXPORT_OF(VYOgetGlobalOffset),
        EXPORT_OF(VYOsetGlobalOffset), EXPORT_OF(VYOwriteCurrentConfigToNvm), EXPORT_OF(VYOrestoreDefaultConfig),
        EXPORT_OF(VYOgetDeviceInfo), EXPORT_OF(VYOflashUpdate), EXPORT_OF(VYOfirmwareUpdate),
        EXPORT_OF(VYOgetStreamStatistics), EXPORT_OF(VYOresetStreamStatistics), "vyoConfigStructOrg",
        "vyoConfigStructOrgLen"};
#undef EXPORT_OF
    for (const std::string& name : names) EXPECT_NE(vyo::os::findSymbol(lib, name.c_str()), nullptr) << name;
    // Internals stay inside.
    EXPECT_EQ(vyo::os::findSymbol(lib, "_ZN3vyo3usb12readRegisterEjjRj"), nullptr);
}

TEST_F(SharedLibrary, OpensReadsAndClosesASimulatedCamera) {
    usbcam_sim_attach(0x4321);
    VYO_Config config{};
    ASSERT_EQ(fn<decltype(VYOinitConfig)>("VYOinitConfig")(&config), VYO_StatusOk);
    VYO_Handle h = nullptr;
    ASSERT_EQ(fn<decltype(VYOopen)>("VYOopen")(&config, &h), VYO_StatusOk);
    uint32_t identity = 0;
    EXPECT_EQ(fn<decltype(VYOreadRegister)>("VYOreadRegister")(h, 1, &identity, nullptr), VYO_StatusOk);
    // The low 20 bits of register 1 hold the serial and the bits above them the model: model 1
    // with serial 0x4321 reads 0x00104321, and the mask leaves 0x04321.
    EXPECT_EQ(identity & 0xFFFFF, 0x4321u);
    EXPECT_EQ(fn<decltype(VYOclose)>("VYOclose")(&h), VYO_StatusOk);
    EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
}

} // namespace
