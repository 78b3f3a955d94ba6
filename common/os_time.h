// Millisecond clock and sleep shared by both transports.
#pragma once

#include <cstdint>

namespace vyo {

// Wrapping 32-bit millisecond tick.
uint32_t tickMs();

// Microseconds since 1970-01-01 00:00 UTC by the real-time clock: what
// frames carry as their host arrival time, comparable across processes and,
// with a synchronised clock, across machines.
uint64_t hostTimeUs();
void sleepMs(uint32_t ms);
void sleepUs(uint32_t us);

// Names the calling thread as debuggers and `top -H` show it (at most 15
// characters are kept).
void nameThisThread(const char* name);

// Deadlines compare by signed difference, so they survive the tick's wrap.
inline bool tickReached(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }
inline uint32_t tickElapsed(uint32_t since, uint32_t now) { return now - since; }

} // namespace vyo
