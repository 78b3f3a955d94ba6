// The one route by which a handle's messages reach the application.
#pragma once

#include <cstdint>

#include "vyo/vyo.h"

namespace vyo {

// The three values a handle copies from its configuration at open, plus the
// handle value handed to infoEventEx. Read-only while the handle is open.
struct InfoSink {
    VYO_InfoEventCallback infoEvent = nullptr;
    VYO_InfoEventExCallback infoEventEx = nullptr;
    uint8_t verbosity = 0;
    VYO_Handle handle = nullptr;
};

// Texts are cut at this many characters (plus the terminator).
inline constexpr int infoTextCapacity = 200;

// Delivers text (with "  (status)" appended when status is not 0) if level is
// at most the sink's verbosity. Takes no lock, allocates nothing.
void reportInfoEvent(const InfoSink& sink, uint8_t level, VYO_EventId eventId, int32_t status,
                     const char* text) noexcept;

} // namespace vyo
