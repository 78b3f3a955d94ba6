// libVyoUsb.so loaded the way an application loads it: every function of the
// public header is exported, and a camera behind the simulator opens.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "usbcam_sim.h"
#include "vyo/vyo.h"

namespace {

class SharedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        usbcam_sim_reset();
        lib = dlopen(VYO_USB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    void TearDown() override {
        if (lib != nullptr) dlclose(lib);
        usbcam_sim_reset();
    }
    template <class F>
    F* fn(const char* name) {
        return reinterpret_cast<F*>(dlsym(lib, name));
    }
    void* lib = nullptr;
};

TEST_F(SharedLibrary, ExportsTheWholeInterface) {
    const char* names[] = {
        "VYOstatusToString", "VYOeventIdToString", "VYOgetVersion", "VYOinitConfig", "VYOgetConfigStructOrg",
        "vyoConfigStructOrg", "vyoConfigStructOrgLen", "VYOgetDistances", "VYOgetAmplitudes", "VYOgetFlags",
        "VYOgetXYZcoordinates", "VYOcloneFrame", "VYOfreeFrame", "VYOfreeDeviceInfo", "VYOopen", "VYOclose",
        "VYOisRunning", "VYOisConnected", "VYOsetKeepAliveMsgInterval", "VYOsetControlCrcEnabled",
        "VYOstartDiscovery", "VYOstopDiscovery", "VYOgetFrame", "VYOreadRegister", "VYOwriteRegister",
        "VYOsendReset", "VYOsetFrameMode", "VYOgetIntegrationTime", "VYOsetIntegrationTime", "VYOgetFrameRate",
        "VYOsetFrameRate", "VYOgetModulationFrequency", "VYOsetModulationFrequency", "VYOgetGlobalOffset",
        "VYOsetGlobalOffset", "VYOwriteCurrentConfigToNvm", "VYOrestoreDefaultConfig", "VYOgetDeviceInfo",
        "VYOflashUpdate", "VYOfirmwareUpdate"};
    for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // Internals stay inside.
    EXPECT_EQ(dlsym(lib, "_ZN3vyo3usb12readRegisterEjjRj"), nullptr);
}

TEST_F(SharedLibrary, OpensReadsAndClosesASimulatedCamera) {
    usbcam_sim_attach(0x4321);
    VYO_Config config{};
    ASSERT_EQ(fn<decltype(VYOinitConfig)>("VYOinitConfig")(&config), VYO_StatusOk);
    VYO_Handle h = nullptr;
    ASSERT_EQ(fn<decltype(VYOopen)>("VYOopen")(&config, &h), VYO_StatusOk);
    uint32_t identity = 0;
    EXPECT_EQ(fn<decltype(VYOreadRegister)>("VYOreadRegister")(h, 1, &identity, nullptr), VYO_StatusOk);
    EXPECT_EQ(identity & 0xFFFFF, 0x4321u);
    EXPECT_EQ(fn<decltype(VYOclose)>("VYOclose")(&h), VYO_StatusOk);
    EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
}

} // namespace
