// Small shared pieces of the vyo tool: its error type, number and address
// parsing, and a status check that names the failing call.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyo_api.h"

namespace vyo::tool {

// Every failure the tool reports: main prints what() as one line on stderr.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command line that cannot work, found before any camera or file is
// touched: main exits with argumentErrorExit instead of 1.
struct ArgumentError : ToolError {
    using ToolError::ToolError;
};
inline constexpr int argumentErrorExit = 2;

struct HostPort {
    std::array<uint8_t, 4> ip{};
    uint16_t port = 0;
};

// Dotted decimal IPv4 ("192.168.0.10": four parts of 0 to 255 without
// leading zeros) into out[0..3]; false when malformed.
bool parseIpv4(const std::string& text, uint8_t* out);
// "192.168.0.10:10001"; throws ArgumentError naming `what` when malformed.
HostPort parseHostPort(const std::string& text, const std::string& what);
// Decimal or 0x-prefixed hexadecimal, within 32 (16) bits; throws
// ArgumentError naming `what` otherwise.
uint32_t parseU32(const std::string& text, const std::string& what);
uint16_t parseU16(const std::string& text, const std::string& what);
// A number as the float the library takes; one beyond float's range becomes
// infinity, which the library refuses (a plain cast would be undefined).
float asFloat(double v);

// The frame modes that give frames, for the help text and the viewer's menu:
// the library refuses the others and says why. A test holds this list to
// the header's frame-mode table.
const std::vector<VYO_FrameMode>& frameModes(LibraryKind kind);
std::string frameModesText(LibraryKind kind); // "1, 3, 4, 5, 7"

// Info events a library reports on the calling thread during a call: the
// library says there why it refused, and check() passes that on.
void noteInfoEvent(const char* text);
// The last event this thread noted whose text begins with `call` (the
// reporting function's name), without that name; empty when there is none.
// Taking it forgets every event of this thread. With several names, the
// first name that any noted event begins with wins.
std::string takeCallEvent(const std::string& call);
std::string takeCallEvent(std::initializer_list<std::string> calls);

// Throws ToolError("<call> failed: <status text>") unless status is
// VYO_StatusOk, with the library's reason when it reported one.
void check(const VyoApi& api, VYO_Status status, const std::string& call);

} // namespace vyo::tool
