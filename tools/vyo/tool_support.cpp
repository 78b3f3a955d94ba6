/*
 * Turns command-line text into checked numbers and addresses, and failed library calls into
 * exceptions that carry the library's reason. The parsers accept a text only as a whole and throw
 * ArgumentError otherwise, except parseIpv4, which returns false. The reasons arrive through
 * noteInfoEvent, which files them by calling thread under one mutex; check then takes them back on
 * that same thread, right after the call they belong to.
 */
#include "tool_support.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vyo::tool {

// Parts are stored as they are read, so out may be partly overwritten when the result is false.
bool parseIpv4(const std::string& text, uint8_t* out) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        const std::size_t first = at;
        // Up to four digits are read although three are the limit: the fourth makes the test below
        // refuse "1234", and value stays at 9999 or less, so it cannot overflow.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[first] == '0')) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return at == text.size();
}

HostPort parseHostPort(const std::string& text, const std::string& what) {
    // Split at the last colon. In "1:2:3" the host is then "1:2", which parseIpv4 refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw ArgumentError(what + " wants IP:PORT, got '" + text + "'");
    HostPort hp;
    const std::string host = text.substr(0, colon);
    if (!parseIpv4(host, hp.ip.data())) throw ArgumentError(what + ": '" + host + "' is not an IPv4 address");
    const uint32_t port = parseU32(text.substr(colon + 1), what + " port");
    if (port == 0 || port > 65535) throw ArgumentError(what + ": port must be 1 to 65535");
    hp.port = static_cast<uint16_t>(port);
    return hp;
}

uint32_t parseU32(const std::string& text, const std::string& what) {
    // A bare "0x" is too short to count as hexadecimal and is refused below for its 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // strtoull by itself would skip leading spaces and accept a sign, turning "-1" into a huge
    // value, so only plain digits get that far.
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        throw ArgumentError(what + ": '" + text + "' is not a number");
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a new one.
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > 0xFFFFFFFFull) throw ArgumentError(what + ": '" + text + "' does not fit in 32 bits");
    return static_cast<uint32_t>(v);
}

uint16_t parseU16(const std::string& text, const std::string& what) {
    const uint32_t v = parseU32(text, what);
    if (v > 0xFFFF) throw ArgumentError(what + ": '" + text + "' does not fit in 16 bits");
    return static_cast<uint16_t>(v);
}

// NaN fails both comparisons and goes through the cast as NaN.
float asFloat(double v) {
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

const std::vector<VYO_FrameMode>& frameModes(LibraryKind kind) {
    static const std::vector<VYO_FrameMode> net{1, 3, 4, 5, 7}, usb{0, 1, 2, 3, 4, 6, 7, 8};
    return kind == LibraryKind::net ? net : usb;
}

std::string frameModesText(LibraryKind kind) {
    std::string out;
    for (VYO_FrameMode m : frameModes(kind)) out += (out.empty() ? "" : ", ") + std::to_string(m);
    return out;
}

namespace {
std::mutex eventMutex;
// The events of each thread that reported since its last take, newest last;
// a call such as VYOopen may report several (the cause, then its own).
std::map<std::thread::id, std::vector<std::string>> threadEvents;
// Events that are never taken would pile up on a thread; beyond this number the oldest goes.
constexpr std::size_t eventsKept = 16;

// The text of `event` past "call:" or "call():", or nothing when it does not begin so.
std::optional<std::string> eventOf(const std::string& event, const std::string& call) {
    // "VYOopen(): no camera" with the call "VYOopen" gives "no camera". "VYOopenAll: busy" gives
    // nothing, because a colon has to follow the name or its "()".
    if (event.compare(0, call.size(), call) != 0) return std::nullopt;
    std::size_t at = call.size();
    if (event.compare(at, 2, "()") == 0) at += 2;
    if (at >= event.size() || event[at] != ':') return std::nullopt;
    at = event.find_first_not_of(' ', at + 1);
    return at == std::string::npos ? std::string() : event.substr(at);
}
} // namespace

void noteInfoEvent(const char* text) {
    std::lock_guard lock(eventMutex);
    std::vector<std::string>& events = threadEvents[std::this_thread::get_id()];
    if (events.size() == eventsKept) events.erase(events.begin());
    events.emplace_back(text != nullptr ? text : "");
}

std::string takeCallEvent(std::initializer_list<std::string> calls) {
    std::lock_guard lock(eventMutex);
    const auto it = threadEvents.find(std::this_thread::get_id());
    if (it == threadEvents.end()) return {};
    // Moved out and erased whether or not a name matches, so an old reason cannot turn up with a
    // later call.
    const std::vector<std::string> events = std::move(it->second);
    threadEvents.erase(it);
    // The order of the names comes first and the age of the events second: the newest event of the
    // first name beats a newer one of the second.
    for (const std::string& call : calls) {
        for (auto e = events.rbegin(); e != events.rend(); ++e) {
            if (std::optional<std::string> text = eventOf(*e, call)) return *text;
        }
    }
    return {};
}

// The braces select the initializer_list overload; without them this function would call itself.
std::string takeCallEvent(const std::string& call) { return takeCallEvent({call}); }

void check(const VyoApi& api, VYO_Status status, const std::string& call) {
    // Taken on success too, so that remarks from a call that worked are not blamed on the next
    // failure.
    const std::string reason = takeCallEvent(call);
    if (status != VYO_StatusOk) {
        throw ToolError(call + " failed: " + api.statusText(status) + (reason.empty() ? "" : " (" + reason + ")"));
    }
}

} // namespace vyo::tool
