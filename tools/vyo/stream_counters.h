// The library's stream counters as the tool shows them: the fault counters
// that are not zero for the live status line, every counter for `vyo info`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vyo/vyo.h"

namespace vyo::tool {

class VyoApi;

// The counters of a handle; false (and the record zeroed) when the library
// refuses, so a status line can go on without them.
bool readStreamStatistics(const VyoApi& api, VYO_Handle handle, VYO_StreamStatistics& out);

// "delivered 40 | datagrams 4440 | incomplete 2, crc failed 1": the frames
// handed out, the datagrams taken (Ethernet), then each fault counter that
// is not zero, named as in the README's troubleshooting table.
std::string streamCountersLine(const VYO_StreamStatistics& s, bool ethernet);

// Every counter of the record under its field's name ("framesIncomplete"),
// in the record's order: the viewer's /api/stats hands them on as they are.
std::vector<std::pair<const char*, uint64_t>> streamCounterFields(const VYO_StreamStatistics& s);

// Every counter, with its label, in the record's order.
std::vector<std::pair<std::string, uint64_t>> streamCounterTable(const VYO_StreamStatistics& s, bool ethernet);

} // namespace vyo::tool
