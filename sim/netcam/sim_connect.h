// Pointing a VYO_Config at a simulated camera on this machine: the fields
// that name each channel, and a free UDP port for what the library receives
// (UDP control replies, the frame stream). Addresses are 4 bytes and must
// outlive the configuration's use in VYOopen.
#pragma once

#include <cstdint>

#include "vyo/vyo.h"

namespace vyo::sim::net {

inline constexpr uint8_t loopbackAddress[4] = {127, 0, 0, 1};

// A UDP port that nobody held a moment ago on `address`.
uint16_t freeUdpPort(const uint8_t* address = loopbackAddress);

void useTcpControl(VYO_Config& c, uint16_t cameraPort, const uint8_t* camera = loopbackAddress);
void useUdpControl(VYO_Config& c, uint16_t cameraPort, const uint8_t* reply, uint16_t replyPort,
                   const uint8_t* camera = loopbackAddress);
void useDataStream(VYO_Config& c, const uint8_t* local, uint16_t port);

} // namespace vyo::sim::net
