/*
 * Fetches one stream's statistics record from the library and turns it into text or name and value
 * pairs. A caller fills the record with readStreamStatistics and hands it to one of the three
 * formatters, which keep no state. The status line and the labelled table share one list of fault
 * counters, so a counter added there shows in both.
 */
#include "stream_counters.h"

#include "support/stream_statistics_fields.h"
#include "vyo_api.h"

namespace vyo::tool {

namespace {

struct Fault {
    const char* label;
    // A pointer to member, so one loop can read a different counter of the record on each pass.
    uint64_t VYO_StreamStatistics::*field;
    bool ethernetOnly;
};

// The counters that point to a cause, in the record's order.
constexpr Fault faults[] = {
    {"incomplete", &VYO_StreamStatistics::framesIncomplete, true},
    {"decode failed", &VYO_StreamStatistics::framesDecodeFailed, false},
    {"queue dropped", &VYO_StreamStatistics::framesQueueDropped, true},
    {"crc failed", &VYO_StreamStatistics::datagramsCrcFailed, true},
    {"length mismatch", &VYO_StreamStatistics::datagramsLengthMismatch, true},
    {"too large", &VYO_StreamStatistics::datagramsTooLarge, true},
    {"foreign", &VYO_StreamStatistics::datagramsForeign, true},
    {"repeated", &VYO_StreamStatistics::datagramsRepeated, true},
    {"out of range", &VYO_StreamStatistics::datagramsOutOfRange, true},
    {"transfer failures", &VYO_StreamStatistics::transferFailures, false},
};

} // namespace

bool readStreamStatistics(const VyoApi& api, VYO_Handle handle, VYO_StreamStatistics& out) {
    out = {};
    // Set before the call, because the record tells the library its size through this field.
    out.structSize = sizeof out;
    if (api.VYOgetStreamStatistics(handle, &out) == VYO_StatusOk) return true;
    // Cleared again, so that nothing the refused call may have written is taken for a count.
    out = {};
    return false;
}

std::string streamCountersLine(const VYO_StreamStatistics& s, bool ethernet) {
    std::string line = "delivered " + std::to_string(s.framesDelivered);
    if (ethernet) line += " | datagrams " + std::to_string(s.datagramsReceived);
    std::string nonZero;
    for (const Fault& f : faults) {
        // ethernetOnly is not looked at here: a counter that is not zero is shown on either kind
        // of camera.
        if (s.*f.field == 0) continue;
        nonZero += (nonZero.empty() ? "" : ", ") + std::string(f.label) + " " + std::to_string(s.*f.field);
    }
    if (!nonZero.empty()) line += " | " + nonZero;
    return line;
}

std::vector<std::pair<const char*, uint64_t>> streamCounterFields(const VYO_StreamStatistics& s) {
    std::vector<std::pair<const char*, uint64_t>> out;
    for (const auto& f : vyo::streamStatisticsFields) out.emplace_back(f.name, s.*f.field);
    return out;
}

std::vector<std::pair<std::string, uint64_t>> streamCounterTable(const VYO_StreamStatistics& s, bool ethernet) {
    std::vector<std::pair<std::string, uint64_t>> out{{"delivered", s.framesDelivered}};
    if (ethernet) {
        out.emplace_back("datagrams", s.datagramsReceived);
        out.emplace_back("bytes", s.bytesReceived);
    }
    // Zeros stay in the table. Without Ethernet the rows are delivered, decode failed, transfer
    // failures and last counter.
    for (const Fault& f : faults)
        if (ethernet || !f.ethernetOnly) out.emplace_back(f.label, s.*f.field);
    out.emplace_back("last counter", s.lastFrameCounter);
    return out;
}

} // namespace vyo::tool
