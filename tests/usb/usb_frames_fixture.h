// Shared by the suites that take frames from a simulated Q410 camera through
// the public interface: one camera attached per test, the info events
// recorded, a folder for the test's files, and helpers to read frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/images.h"
#include "usb_sim_fixture.h"

namespace vyo::test::usb {

using vyo::test::columns;
using vyo::test::pixels;
using vyo::test::rows;

inline std::mutex eventMutex;
inline std::vector<std::string> events;

inline void VYO_CALL recordEvent(VYO_EventId, const char* text) {
    std::lock_guard lock(eventMutex);
    events.emplace_back(text);
}

inline void clearEvents() {
    std::lock_guard lock(eventMutex);
    events.clear();
}

inline bool sawEvent(const std::string& text) {
    std::lock_guard lock(eventMutex);
    return std::find(events.begin(), events.end(), text) != events.end();
}

struct FreeFrame {
    void operator()(VYO_Frame* f) const { VYOfreeFrame(&f); }
};
using Frame = std::unique_ptr<VYO_Frame, FreeFrame>;

// The pixel at row r, column c of a channel of T.
template <class T>
T at(const VYO_Channel& ch, int r, int c) {
    T v;
    std::memcpy(&v, ch.data + (std::size_t(r) * columns + c) * sizeof(T), sizeof v);
    return v;
}

class UsbFrames : public SimTest {
protected:
    std::filesystem::path dir;
    int camera = -1;

    void SetUp() override {
        SimTest::SetUp();
        clearEvents();
        // A parameterised test's name holds a '/': kept, it would make a
        // nested folder and leave its parent behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::temp_directory_path() /
              ("usbframes_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::create_directories(dir);
        camera = usbcam_sim_attach(4711);
    }
    void TearDown() override {
        SimTest::TearDown();
        std::filesystem::remove_all(dir);
    }

    VYO_Config cfg(VYO_FrameMode mode, uint8_t verbosity = 8) {
        VYO_Config c = config(0, mode);
        c.infoEvent = recordEvent;
        c.verbosity = verbosity;
        return c;
    }

    std::string writeFile(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    Frame frame(VYO_Handle h, VYO_Status expect = VYO_StatusOk, uint32_t timeoutMs = 2000) {
        VYO_Frame* f = nullptr;
        EXPECT_EQ(VYOgetFrame(h, &f, timeoutMs), expect);
        return Frame(f);
    }

    static void writeRegister(VYO_Handle h, uint32_t address, uint32_t value) {
        ASSERT_EQ(VYOwriteRegister(h, address, &value, nullptr), VYO_StatusOk);
    }
};

} // namespace vyo::test::usb
