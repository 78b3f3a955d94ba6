// The C boundary: every exported function runs its body through guardedCall,
// so no exception crosses into the application.
#pragma once

#include <new>
#include <system_error>

#include "vyo/vyo.h"

namespace vyo {

template <class Body>
VYO_Status guardedCall(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return VYO_StatusOutOfMemory;
    } catch (...) {
        // Thread or mutex creation (std::system_error) and anything unforeseen.
        return VYO_StatusRuntimeError;
    }
}

// For the few exported functions that answer a truth value instead of a status.
template <class Body>
uint8_t guardedTruth(Body&& body) noexcept {
    try {
        return body() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace vyo
