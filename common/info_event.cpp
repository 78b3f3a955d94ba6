/*
 * Filters a message by level, formats it in a stack buffer and passes it to one callback, with
 * infoEventEx taking precedence when both are set.
 */
#include "info_event.h"

#include <cstdio>

namespace vyo {

void reportInfoEvent(const InfoSink& sink, uint8_t level, VYO_EventId eventId, int32_t status,
                     const char* text) noexcept {
    if (level > sink.verbosity) return;
    if (sink.infoEventEx == nullptr && sink.infoEvent == nullptr) return;
    char formatted[infoTextCapacity];
    if (text == nullptr) text = "";
    // snprintf never writes past the buffer; longer texts are cut at 199 characters.
    if (status != 0)
        std::snprintf(formatted, sizeof formatted, "%s  (%d)", text, static_cast<int>(status));
    else
        std::snprintf(formatted, sizeof formatted, "%s", text);
    // The text lives in this call's stack frame, so a callback that wants to keep it must copy it.
    if (sink.infoEventEx != nullptr)
        sink.infoEventEx(sink.handle, eventId, formatted);
    else
        sink.infoEvent(eventId, formatted);
}

} // namespace vyo
