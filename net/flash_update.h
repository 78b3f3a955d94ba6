// Writing an image into one of the camera's flash targets: the transfer over
// the connected control channel and the polling of the update status.
#pragma once

#include <cstdint>

#include "net_instance.h"
#include "vyo/vyo.h"

namespace vyo::net {

inline constexpr uint32_t flashUdpPacketSize = 768;
inline constexpr uint32_t flashUdpTimeoutMs = 30000;
inline constexpr uint32_t flashTcpPieceTimeoutMs = 120000;
inline constexpr uint32_t flashTcpResponseTimeoutMs = 20000;
inline constexpr uint32_t flashStatusPollMs = 444;
// Attempts per UDP packet and per TCP piece: a failed TCP send closes the
// channel, and the monitor cannot reopen it while the transfer holds the lock.
inline constexpr int flashAttempts = 3;

struct FlashCommand {
    bool accepted = false;
    uint8_t command = 0;
    uint8_t subCommand = 0;
    uint32_t address = 0;
};
FlashCommand flashCommandFor(const VYO_FlashUpdateConfig& request);

// What one value of the update status register means.
struct FlashStatusStep {
    const char* text = nullptr; // nullptr: not a value of the table, keep polling
    int progress = -1;          // percentage to report, -1: none
    bool final = false;
    VYO_Status result = VYO_StatusOk; // when final
};
FlashStatusStep flashStatusStep(uint32_t value);
// The update code of a failing status value (passed as event and progress status).
inline int32_t flashUpdateCode(uint32_t value) { return -5000 - static_cast<int32_t>(value); }

// Percentage of the transfer after `sent` of `total` bytes (75 at the end).
uint8_t transferPercentage(uint64_t sent, uint64_t total);

VYO_Status flashUpdate(NetInstance& instance, const VYO_FlashUpdateConfig& request, VYO_ProgressCallback progress);

} // namespace vyo::net
