/*
 * Notes delivered frames, resets the counters and copies them into a record whose size the caller
 * declares. Each value is a separate atomic operation, so a copy taken during a delivery or a
 * reset can mix old and new values. A record has to pass checkStatisticsRecord before copyTo,
 * which subtracts 8 from its size and would wrap below that.
 */
#include "stream_statistics.h"

#include <chrono>
#include <cstddef>
#include <cstring>

#include "support/stream_statistics_fields.h"

namespace vyo {

namespace {

// Counts from the steady clock's own starting point, so it does not compare with hostTimeUs.
uint64_t monotonicUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

void StreamCounters::frameDelivered(uint64_t frameCounter) {
    add(framesDelivered);
    lastFrameCounter_.store(frameCounter, std::memory_order_relaxed);
    lastFrameHostTimeUs_.store(monotonicUs(), std::memory_order_relaxed);
}

void StreamCounters::reset() {
    for (auto& v : values_) v.store(0, std::memory_order_relaxed);
    lastFrameCounter_.store(0, std::memory_order_relaxed);
    lastFrameHostTimeUs_.store(0, std::memory_order_relaxed);
}

void StreamCounters::copyTo(VYO_StreamStatistics& out) const {
    VYO_StreamStatistics full{};
    for (unsigned c = 0; c < count; ++c) full.*streamStatisticsFields[c].field = value(Counter(c));
    full.lastFrameCounter = lastFrameCounter_.load(std::memory_order_relaxed);
    full.lastFrameHostTimeUs = lastFrameHostTimeUs_.load(std::memory_order_relaxed);
    // A newer caller's record is longer: what lies beyond ours reads as 0.
    const std::size_t size = out.structSize;
    if (size > sizeof full) std::memset(reinterpret_cast<unsigned char*>(&out) + sizeof full, 0, size - sizeof full);
    // An older caller's is shorter: the whole fields that fit, nothing of one cut short.
    const std::size_t fits = size < sizeof full ? size : sizeof full;
    // The first 8 bytes stay as the caller set them. A structSize of 30 gives (30 - 8) / 8 = 2
    // whole fields, so 16 bytes are copied.
    const std::size_t fields = (fits - 8) / sizeof(uint64_t) * sizeof(uint64_t);
    std::memcpy(reinterpret_cast<unsigned char*>(&out) + 8, reinterpret_cast<const unsigned char*>(&full) + 8, fields);
}

VYO_Status checkStatisticsRecord(const VYO_StreamStatistics* statistics) {
    if (statistics == nullptr || statistics->structSize < 8) return VYO_StatusInvalidParameter;
    return VYO_StatusOk;
}

} // namespace vyo
