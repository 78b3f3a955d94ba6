/*
 * Turns status codes and event ids into text for callers of the C interface. Both exported
 * functions hand their own constant table to one template, which looks the value up, formats the
 * result in a local buffer and copies it out only when the whole text fits. No state is shared, so
 * calls with separate buffers can run at the same time.
 */
#include <cstdio>
#include <cstring>

#include "vyo/vyo.h"

namespace {

struct NamedValue {
    int32_t value;
    const char* name;
};

constexpr NamedValue statusNames[] = {
    {VYO_StatusOk, "VYO_StatusOk"},
    {VYO_StatusInvalidParameter, "VYO_StatusInvalidParameter"},
    {VYO_StatusIllegalOperation, "VYO_StatusIllegalOperation"},
    {VYO_StatusProtocolViolation, "VYO_StatusProtocolViolation"},
    {VYO_StatusTimeOut, "VYO_StatusTimeOut"},
    {VYO_StatusDeviceUnreachable, "VYO_StatusDeviceUnreachable"},
    {VYO_StatusInvalidAddress, "VYO_StatusInvalidAddress"},
    {VYO_StatusNotConnected, "VYO_StatusNotConnected"},
    {VYO_StatusInvalidProtocolVersion, "VYO_StatusInvalidProtocolVersion"},
    {VYO_StatusInvalidDataFormat, "VYO_StatusInvalidDataFormat"},
    {VYO_StatusRuntimeError, "VYO_StatusRuntimeError"},
    {VYO_StatusOutOfMemory, "VYO_StatusOutOfMemory"},
    {VYO_StatusNotSupported, "VYO_StatusNotSupported"},
    {VYO_StatusFlashingFailed, "VYO_StatusFlashingFailed"},
    {VYO_StatusInvalidConfiguration, "VYO_StatusInvalidConfiguration"},
    {VYO_StatusCommunicationError, "VYO_StatusCommunicationError"},
    {VYO_StatusInvalidFile, "VYO_StatusInvalidFile"},
    {VYO_StatusUnexpectedDataFormat, "VYO_StatusUnexpectedDataFormat"},
    // A failure must never read as success.
    {VYO_StatusUnmappedDeviceCode, "VYO_StatusUnmappedDeviceCode"},
};

constexpr NamedValue eventNames[] = {
    {VYO_EventIdOutOfMemoryError, "VYO_EventIdOutOfMemoryError"},
    {VYO_EventIdConnectionError, "VYO_EventIdConnectionError"},
    {VYO_EventIdControlInterfaceError, "VYO_EventIdControlInterfaceError"},
    {VYO_EventIdDataInterfaceError, "VYO_EventIdDataInterfaceError"},
    {VYO_EventIdFatalError, "VYO_EventIdFatalError"},
    {VYO_EventIdGenericError, "VYO_EventIdGenericError"},
    {VYO_EventIdConnectionEstablished, "VYO_EventIdConnectionEstablished"},
    {VYO_EventIdOverTemperature, "VYO_EventIdOverTemperature"},
    {VYO_EventIdInformation, "VYO_EventIdInformation"},
    {VYO_EventIdSuccess, "VYO_EventIdSuccess"},
};

// N is deduced from the table, so adding a row needs no other change here. A value without a row
// is not an error: an unlisted 1234 gives the text "1234" and VYO_StatusOk.
template <std::size_t N>
VYO_Status valueToText(const NamedValue (&names)[N], int32_t value, char* text, uint16_t textLen) {
    if (text == nullptr) return VYO_StatusInvalidParameter;
    char work[150];
    const char* found = nullptr;
    // The loop runs on after a hit, so if two rows share a value, the later one gives the name.
    for (const auto& n : names)
        if (n.value == value) found = n.name;
    if (found != nullptr)
        std::snprintf(work, sizeof work, "%s", found);
    else
        std::snprintf(work, sizeof work, "%d", static_cast<int>(value));
    // The terminator counts too: "VYO_StatusOk" has 12 characters, so textLen must be at least 13.
    // With 12 the call returns VYO_StatusOutOfMemory and text is left as it was.
    std::size_t needed = std::strlen(work) + 1;
    if (needed > textLen) return VYO_StatusOutOfMemory;
    std::memcpy(text, work, needed);
    return VYO_StatusOk;
}

} // namespace

extern "C" {

VYO_API VYO_Status VYO_CALL VYOstatusToString(VYO_Status status, char* text, uint16_t textLen) {
    return valueToText(statusNames, status, text, textLen);
}

VYO_API VYO_Status VYO_CALL VYOeventIdToString(VYO_EventId eventId, char* text, uint16_t textLen) {
    return valueToText(eventNames, eventId, text, textLen);
}

} // extern "C"
