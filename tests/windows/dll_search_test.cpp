// A library loaded by its path finds what it imports beside it, and a
// program that restricted its search loads nothing by a bare name from the
// current folder. This program is built away from the DLLs (not in bin/),
// so nothing it loads is found beside the program instead.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "support/os_process.h"

namespace {

namespace fs = std::filesystem;

std::string moduleFile(HMODULE m) {
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(m, path, sizeof path);
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

// VyoUsb.dll and the libusb0.dll it imports, copied together into a folder
// of their own under the build tree (the test's working folder); removed
// again at the end.
class DllSearchTest : public testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        root = fs::absolute(fs::path(std::string("dll_search_test.") +
                                     testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        fs::create_directories(root / "elsewhere");
        fs::create_directories(root / "current");
        for (const char* name : {"VyoUsb.dll", "libusb0.dll"})
            fs::copy_file(fs::path(VYO_TEST_DLL_DIR) / name, root / "elsewhere" / name);
        fs::copy_file(fs::path(VYO_TEST_DLL_DIR) / "VyoNet.dll", root / "current" / "VyoNet.dll");
        ASSERT_EQ(GetModuleHandleA("libusb0.dll"), nullptr) << "loaded before the test";
    }
    void TearDown() override {
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root; // one per test: the tests may run at once
    fs::path previous;
};

TEST_F(DllSearchTest, ImportsAreFoundBesideTheLibrary) {
    // By full path and by a path relative to the current folder.
    for (const fs::path& path : {root / "elsewhere" / "VyoUsb.dll", fs::path("elsewhere") / "VyoUsb.dll"}) {
        SCOPED_TRACE(path.string());
        fs::current_path(root);
        void* lib = vyo::os::loadLibrary(path.string());
        ASSERT_NE(lib, nullptr) << vyo::os::lastLibraryError();
        const HMODULE imported = GetModuleHandleA("libusb0.dll");
        ASSERT_NE(imported, nullptr);
        EXPECT_TRUE(fs::equivalent(moduleFile(imported), root / "elsewhere" / "libusb0.dll")) << moduleFile(imported);
        vyo::os::closeLibrary(lib);
        EXPECT_EQ(GetModuleHandleA("libusb0.dll"), nullptr) << "released with the library";
    }
}

TEST_F(DllSearchTest, RestrictedSearchSkipsTheCurrentFolder) {
    fs::current_path(root / "current");
    ASSERT_TRUE(vyo::os::restrictLibrarySearch());
    HMODULE bare = LoadLibraryA("VyoNet.dll");
    EXPECT_EQ(bare, nullptr) << "loaded " << moduleFile(bare) << " by its bare name";
    if (bare != nullptr) FreeLibrary(bare);
    // Named by a path, the same file loads.
    void* lib = vyo::os::loadLibrary("VyoNet.dll");
    EXPECT_NE(lib, nullptr) << vyo::os::lastLibraryError();
    vyo::os::closeLibrary(lib);
}

} // namespace
