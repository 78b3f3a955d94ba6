// Building and releasing frames. Every part of a frame is its own heap block,
// so VYOfreeFrame can release frames that any part of either library made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vyo/vyo.h"

namespace vyo {

// Bytes of a channel's data, computed wide so no product wraps.
inline uint64_t channelDataSize(uint16_t xRes, uint16_t yRes, VYO_DataFormat dataFormat) {
    return uint64_t{xRes} * uint64_t{yRes} * static_cast<uint64_t>(dataFormat & 0xF);
}
inline uint64_t channelDataSize(const VYO_Channel& c) { return channelDataSize(c.xRes, c.yRes, c.dataFormat); }

// A zeroed frame record with a channels array of channelCount null entries.
// nullptr when an allocation fails.
VYO_Frame* allocFrame(uint8_t channelCount) noexcept;

// A channel record with an uninitialised data buffer of the size rule.
// nullptr when an allocation fails.
VYO_Channel* allocChannel(VYO_ChannelId id, uint16_t xRes, uint16_t yRes, VYO_DataFormat dataFormat,
                          VYO_Unit unit) noexcept;
void releaseChannel(VYO_Channel* channel) noexcept;

// Releases a frame, also one only partly built (null channel entries).
void releaseFrame(VYO_Frame* frame) noexcept;

// Deep copy; nullptr when an allocation fails (nothing kept).
VYO_Frame* cloneFrame(const VYO_Frame& frame) noexcept;

struct FrameDeleter {
    void operator()(VYO_Frame* f) const noexcept { releaseFrame(f); }
};
using FramePtr = std::unique_ptr<VYO_Frame, FrameDeleter>;

// Blocks the application releases with VYOfreeDeviceInfo.
VYO_DeviceInfo* allocDeviceInfo() noexcept;
void releaseDeviceInfo(VYO_DeviceInfo* info) noexcept;
struct DeviceInfoDeleter {
    void operator()(VYO_DeviceInfo* i) const noexcept { releaseDeviceInfo(i); }
};
using DeviceInfoPtr = std::unique_ptr<VYO_DeviceInfo, DeviceInfoDeleter>;

// Heap block for a device-information text or address; released by releaseDeviceInfo.
char* allocInfoText(const char* text, std::size_t maxLength) noexcept;
uint8_t* allocInfoBytes(std::size_t length) noexcept;

} // namespace vyo
