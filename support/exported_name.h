// The name under which a library exports a function of the interface, for
// programs that look the functions up at run time (the tool, the tests):
// the plain name, or on 32-bit x86 Windows the stdcall decoration
// _NAME@BYTES, BYTES being the argument bytes on the stack (each argument
// takes a multiple of 4).
#pragma once

#include <string>

#include "vyo/vyo.h"

namespace vyo {

template <typename F>
struct ArgumentBytes;
template <typename R, typename... A>
struct ArgumentBytes<R(VYO_CALL*)(A...)> {
    static constexpr unsigned value = (0u + ... + static_cast<unsigned>((sizeof(A) + 3) / 4 * 4));
};

template <typename F>
std::string exportedName(const char* name) {
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
    return "_" + std::string(name) + "@" + std::to_string(ArgumentBytes<F>::value);
#else
    return name;
#endif
}

} // namespace vyo
