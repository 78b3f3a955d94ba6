// Every counter of VYO_StreamStatistics under its field's name, in the
// record's order: the library fills the record from it, the tool names the
// counters by it.
#pragma once

#include <cstdint>

#include "vyo/vyo.h"

namespace vyo {

struct StreamStatisticsField {
    const char* name;
    uint64_t VYO_StreamStatistics::*field;
};

inline constexpr StreamStatisticsField streamStatisticsFields[] = {
    {"framesDelivered", &VYO_StreamStatistics::framesDelivered},
    {"framesIncomplete", &VYO_StreamStatistics::framesIncomplete},
    {"framesDecodeFailed", &VYO_StreamStatistics::framesDecodeFailed},
    {"framesQueueDropped", &VYO_StreamStatistics::framesQueueDropped},
    {"datagramsReceived", &VYO_StreamStatistics::datagramsReceived},
    {"datagramsCrcFailed", &VYO_StreamStatistics::datagramsCrcFailed},
    {"datagramsLengthMismatch", &VYO_StreamStatistics::datagramsLengthMismatch},
    {"datagramsTooLarge", &VYO_StreamStatistics::datagramsTooLarge},
    {"datagramsForeign", &VYO_StreamStatistics::datagramsForeign},
    {"datagramsRepeated", &VYO_StreamStatistics::datagramsRepeated},
    {"datagramsOutOfRange", &VYO_StreamStatistics::datagramsOutOfRange},
    {"bytesReceived", &VYO_StreamStatistics::bytesReceived},
    {"transferFailures", &VYO_StreamStatistics::transferFailures},
    {"lastFrameCounter", &VYO_StreamStatistics::lastFrameCounter},
    {"lastFrameHostTimeUs", &VYO_StreamStatistics::lastFrameHostTimeUs},
};

// The fields after the two header words, each of them in the table once.
static_assert(sizeof streamStatisticsFields / sizeof streamStatisticsFields[0] ==
              (sizeof(VYO_StreamStatistics) - 8) / sizeof(uint64_t));

} // namespace vyo
