// The table shape of the bad-input suites of both libraries, and the calls
// both must refuse alike: a null pointer or handle 0 where the interface
// alone decides, before anything of the library's own is asked. Each
// suite adds the calls of its own library and runs the whole table on a
// handle it opened.
#pragma once

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "vyo/vyo.h"

namespace vyo::test::badinput {

inline constexpr uint32_t sentinel = 0xA5A5A5A5u;

// What a call is given: the suite's handles, and outputs that must keep
// their values when the call is refused.
struct Ctx {
    VYO_Handle open = nullptr;
    VYO_Handle closed = nullptr; // closed before the call, where the suite has one
    uint32_t u32[4] = {sentinel, sentinel, sentinel, sentinel};
    float f = -123.5f;
    char text[9] = "sentinel";
    uint8_t bytes[64];
    VYO_Frame* frame = reinterpret_cast<VYO_Frame*>(0x1);
    VYO_DeviceInfo* info = reinterpret_cast<VYO_DeviceInfo*>(0x1);
    Ctx() { std::memset(bytes, 0x5C, sizeof bytes); }
};

inline bool outputsUntouched(const Ctx& c) {
    for (uint8_t b : c.bytes)
        if (b != 0x5C) return false;
    return c.u32[0] == sentinel && c.u32[1] == sentinel && c.f == -123.5f && std::memcmp(c.text, "sentinel", 9) == 0;
}

struct BadCall {
    const char* name;
    std::function<VYO_Status(Ctx&)> call;
    VYO_Status expected;
    // What must be unchanged afterwards (true when it is).
    std::function<bool(const Ctx&)> unchanged = outputsUntouched;
};

inline void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

inline VYO_Handle zero = nullptr;

inline bool frameUntouched(const Ctx& c) { return c.frame == nullptr || c.frame == reinterpret_cast<VYO_Frame*>(0x1); }
inline bool infoUntouched(const Ctx& c) {
    return c.info == nullptr || c.info == reinterpret_cast<VYO_DeviceInfo*>(0x1);
}

// The shared calls, then the library's own.
inline std::vector<BadCall> withSharedCalls(std::initializer_list<BadCall> own) {
    std::vector<BadCall> all = {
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
        {"CloseNullPointer", [](Ctx&) { return VYOclose(nullptr); }, VYO_StatusInvalidParameter},
        {"CloseZero", [](Ctx&) { return VYOclose(&zero); }, VYO_StatusInvalidParameter},
        {"StopDiscovery", [](Ctx&) { return VYOstopDiscovery(); }, VYO_StatusNotSupported},
        // Frames from the camera.
        {"GetFrameZero", [](Ctx& c) { return VYOgetFrame(zero, &c.frame, 10); }, VYO_StatusInvalidParameter,
         frameUntouched},
        {"GetFrameNullOut", [](Ctx& c) { return VYOgetFrame(c.open, nullptr, 10); }, VYO_StatusInvalidParameter},
        // Registers.
        {"ReadRegisterZero", [](Ctx& c) { return VYOreadRegister(zero, 1, c.u32, nullptr); },
         VYO_StatusInvalidParameter},
        {"WriteRegisterZero",
         [](Ctx&) {
             uint32_t v = 1;
             return VYOwriteRegister(zero, 10, &v, nullptr);
         },
         VYO_StatusInvalidParameter},
        // Settings.
        {"FrameModeZeroHandle", [](Ctx&) { return VYOsetFrameMode(zero, 1); }, VYO_StatusInvalidParameter},
        {"FrameModeNegative", [](Ctx& c) { return VYOsetFrameMode(c.open, -1); }, VYO_StatusNotSupported},
        {"FrameModeHuge", [](Ctx& c) { return VYOsetFrameMode(c.open, 0x7FFFFFFF); }, VYO_StatusNotSupported},
        {"GetIntegrationTimeNull", [](Ctx& c) { return VYOgetIntegrationTime(c.open, nullptr); },
         VYO_StatusInvalidParameter},
        {"GetIntegrationTimeZero", [](Ctx& c) { return VYOgetIntegrationTime(zero, c.u32); },
         VYO_StatusInvalidParameter},
        {"GetFrameRateNull", [](Ctx& c) { return VYOgetFrameRate(c.open, nullptr); }, VYO_StatusInvalidParameter},
        {"GetFrameModeNull", [](Ctx& c) { return VYOgetFrameMode(c.open, nullptr); }, VYO_StatusInvalidParameter},
        {"GetGlobalOffsetNull", [](Ctx& c) { return VYOgetGlobalOffset(c.open, nullptr); },
         VYO_StatusInvalidParameter},
        {"SaveConfigZero", [](Ctx&) { return VYOwriteCurrentConfigToNvm(zero); }, VYO_StatusInvalidParameter},
        // Device information.
        {"DeviceInfoNullOut", [](Ctx& c) { return VYOgetDeviceInfo(c.open, nullptr); }, VYO_StatusInvalidParameter},
        {"DeviceInfoZero", [](Ctx& c) { return VYOgetDeviceInfo(zero, &c.info); }, VYO_StatusInvalidParameter,
         infoUntouched},
        // Flash.
        {"FlashNullRequest", [](Ctx& c) { return VYOflashUpdate(c.open, nullptr, nullptr); },
         VYO_StatusInvalidParameter},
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
        {"FirmwareNullFile", [](Ctx& c) { return VYOfirmwareUpdate(c.open, nullptr, nullptr); },
         VYO_StatusInvalidParameter},
    };
    all.insert(all.end(), own);
    return all;
}

} // namespace vyo::test::badinput
