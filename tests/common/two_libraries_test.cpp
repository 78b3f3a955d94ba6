// Both libraries export the same names; each must answer as itself when a
// process loads both, whichever comes first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/exported_name.h"
#include "support/os_process.h"
#include "vyo/vyo.h"

namespace {

// What one library says about itself. The field count comes from a function and the table length
// from an exported variable, because a process can bind either kind of name to the wrong library.
struct Loaded {
    void* library;
    uint32_t minor;
    uint32_t fieldCount;
    uint32_t tableLength;
};

Loaded load(const char* path) {
    void* lib = vyo::os::loadLibrary(path, true);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", vyo::os::lastLibraryError().c_str());
        std::exit(10);
    }
    using GetVersion = decltype(&VYOgetVersion);
    using GetOrg = decltype(&VYOgetConfigStructOrg);
    auto getVersion =
        reinterpret_cast<GetVersion>(vyo::os::findSymbol(lib, vyo::exportedName<GetVersion>("VYOgetVersion").c_str()));
    auto getOrg =
        reinterpret_cast<GetOrg>(vyo::os::findSymbol(lib, vyo::exportedName<GetOrg>("VYOgetConfigStructOrg").c_str()));
    // The symbol is a variable, so the lookup gives its address and the value is read through it
    // below.
    auto tableLength = static_cast<const uint32_t*>(vyo::os::findSymbol(lib, "vyoConfigStructOrgLen"));
    if (getVersion == nullptr || getOrg == nullptr || tableLength == nullptr) std::exit(11);
    uint32_t major = 0, minor = 0, nonFunc = 0, count = 0;
    // All three version pointers are passed because the call writes none of them if one is
    // missing.
    getVersion(&major, &minor, &nonFunc, nullptr, 0, nullptr, nullptr);
    getOrg(&count, nullptr);
    return {lib, minor, count, *tableLength};
}

// Runs in a fresh child, so the load order is really the first one.
void loadBoth(const char* first, const char* second) {
    // The field count decides which result is taken as which library. If both answered as the
    // 33-field one, the second would be checked as the other and exit with 2; if both answered
    // with 32 fields, the exit code would be 1. Codes 10 and 11 mean a failed load and a missing
    // symbol.
    Loaded a = load(first);
    Loaded b = load(second);
    bool netFirst = a.fieldCount == 33;
    Loaded net = netFirst ? a : b;
    Loaded usb = netFirst ? b : a;
    if (net.minor != 4 || net.fieldCount != 33 || net.tableLength != 33) std::exit(1);
    if (usb.minor != 3 || usb.fieldCount != 32 || usb.tableLength != 32) std::exit(2);
    std::exit(0);
}

TEST(TwoLibrariesInOneProcess, NetThenUsb) {
    EXPECT_EXIT(loadBoth(VYO_NET_LIBRARY, VYO_USB_LIBRARY), ::testing::ExitedWithCode(0), "");
}

TEST(TwoLibrariesInOneProcess, UsbThenNet) {
    EXPECT_EXIT(loadBoth(VYO_USB_LIBRARY, VYO_NET_LIBRARY), ::testing::ExitedWithCode(0), "");
}

} // namespace
