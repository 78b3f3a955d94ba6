// The stream counters of one handle, shared by both transports. The data or
// capture thread adds, any application thread reads or resets: relaxed
// atomics, so counting costs no more than a plain add and a reader sees
// each counter whole (not every counter of one instant).
#pragma once

#include <atomic>
#include <cstdint>

#include "vyo/vyo.h"

namespace vyo {

class StreamCounters {
public:
    // In the record's order: counter i is streamStatisticsFields[i].
    enum Counter : unsigned {
        framesDelivered,
        framesIncomplete,
        framesDecodeFailed,
        framesQueueDropped,
        datagramsReceived,
        datagramsCrcFailed,
        datagramsLengthMismatch,
        datagramsTooLarge,
        datagramsForeign,
        datagramsRepeated,
        datagramsOutOfRange,
        bytesReceived,
        transferFailures,
        count, // not a counter
    };

    void add(Counter c, uint64_t n = 1) { values_[c].fetch_add(n, std::memory_order_relaxed); }
    uint64_t value(Counter c) const { return values_[c].load(std::memory_order_relaxed); }
    // A frame was handed out: counts it and notes its counter and the time.
    void frameDelivered(uint64_t frameCounter);
    void reset();
    // Fills the caller's record as far as its structSize reaches, zeroing what
    // this version does not know. structSize must cover the first two fields.
    void copyTo(VYO_StreamStatistics& out) const;

private:
    std::atomic<uint64_t> values_[count] = {};
    std::atomic<uint64_t> lastFrameCounter_{0};
    std::atomic<uint64_t> lastFrameHostTimeUs_{0};
};

// VYO_StatusInvalidParameter unless the record is there and names at least
// its first two fields.
VYO_Status checkStatisticsRecord(const VYO_StreamStatistics* statistics);

} // namespace vyo
