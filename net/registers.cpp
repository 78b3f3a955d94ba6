/*
 * Reads and writes the camera's 16-bit registers over the control channel and builds the camera
 * settings on top of that. A setter checks its value first, then converts it to register form and
 * passes it through writeRegister and writeRegisters to controlTransaction; getters take the
 * reverse path. Operations that need several transactions first obtain a NetEntry and go on only
 * if it was entered. Refused values and failed configuration commands are also reported as events,
 * since the status alone does not say why.
 */
#include "registers.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "byte_order.h"
#include "control_channel.h"
#include "net_report.h"
#include "net_settings.h"
#include "os_time.h"

namespace vyo::net {

namespace {

// In hertz, while the register counts in steps of 10 kHz. The order matters: a frequency's
// position here selects its global offset register.
constexpr uint32_t modulationFrequencies[] = {5000000, 7500000, 10000000, 15000000, 20000000, 25000000, 30000000};
constexpr uint16_t saveConfigCommand = 0xDD9E;
constexpr uint16_t restoreConfigCommand = 0x909A;

// A register value of 2000 gives 20000000 and so index 4. The product is 64 bits wide, so a large
// value cannot wrap round onto a table entry. -1 means the frequency is not in the table.
int frequencyIndex(uint32_t registerValue) {
    for (int i = 0; i < 7; ++i)
        if (uint64_t{registerValue} * 10000u == modulationFrequencies[i]) return i;
    return -1;
}

// The camera keeps one global offset per modulation frequency, so the frequency now set has to be
// read first. A register value of 1000 is 10 MHz, index 2, and gives globalOffsetFirst + 2.
// address is set only when the status is Ok.
VYO_Status globalOffsetRegister(NetInstance& instance, uint16_t& address) {
    uint32_t value = 0;
    VYO_Status st = readRegister(instance, regs::modulationFrequency, value);
    if (st != VYO_StatusOk) return st;
    int index = frequencyIndex(value);
    if (index < 0) return VYO_StatusInvalidConfiguration;
    address = static_cast<uint16_t>(regs::globalOffsetFirst + index);
    return VYO_StatusOk;
}

struct ConfigCommandTiming {
    uint16_t command;
    // Limits each of the two waits separately, so a whole command can take about twice this long.
    uint32_t waitMs;
    uint32_t deviceTypePollMs;
    uint32_t resultPollMs;
    const char* failureText;
};

// Unlock, command, wait until the camera answers again, then until it
// reports the command's result.
VYO_Status runConfigCommand(NetInstance& instance, const ConfigCommandTiming& t) {
    // Stays in scope until the function returns, so the entry covers the whole sequence from
    // unlock to result.
    NetEntry entry = enterHeld(instance, noTrace);
    if (!entry.entered()) return entry.status();
    VYO_Status st = writeRegister(instance, regs::unlock, VYO_NET_UNLOCK_VALUE);
    if (st != VYO_StatusOk) return st;
    sleepMs(200);
    st = writeRegister(instance, regs::configCommand, t.command);
    if (st != VYO_StatusOk) return st;

    bool answered = false;
    // Failed reads are expected here while the camera is busy with the command, so they only lead
    // to another try. The time is checked before each pass, so a pass begun just inside the limit
    // still runs to its end.
    for (uint32_t start = tickMs(); tickElapsed(start, tickMs()) < t.waitMs;) {
        sleepMs(t.deviceTypePollMs);
        uint32_t ignored = 0;
        st = readRegister(instance, regs::deviceType, ignored);
        if (st == VYO_StatusOk) {
            answered = true;
            break;
        }
        // Ends the wait early when the instance is being closed, which would otherwise be held up
        // for as long as waitMs.
        if (instance.closing.load()) return VYO_StatusIllegalOperation;
    }
    if (!answered) return VYO_StatusCommunicationError;

    sleepMs(100);
    uint32_t result = 0;
    // 0 means the command is still running, 1 that it succeeded, and other values are failure
    // codes. A failed read ends this wait at once, unlike the one above, because the camera has
    // already answered again.
    for (uint32_t start = tickMs(); tickElapsed(start, tickMs()) < t.waitMs;) {
        sleepMs(t.resultPollMs);
        if (readRegister(instance, regs::configResult, result) != VYO_StatusOk) return VYO_StatusCommunicationError;
        if (result == 1) return VYO_StatusOk;
        if (result != 0) break;
    }
    // Reached on a failure code and also when the time ran out, in which case the event carries 0.
    report(instance, 2, VYO_EventIdGenericError, static_cast<int32_t>(result), t.failureText);
    return VYO_StatusRuntimeError;
}

// A value the camera's register cannot hold: the event says which values it can,
// so a caller can show why the status refused it.
VYO_Status refuse(NetInstance& instance, const char* format, double value) {
    // format must take exactly one double. For integers it should use %.10g, since plain %g keeps
    // six digits and would show 12345678 as 1.23457e+07.
    char text[200];
    std::snprintf(text, sizeof text, format, value);
    report(instance, 1, VYO_EventIdGenericError, 0, text);
    return VYO_StatusInvalidParameter;
}

} // namespace

// The registers the request covers, or 0 when the arguments are refused.
// The last register, address + n - 1, must still be a 16-bit register.
uint32_t registerCount(uint32_t address, const void* data, uint32_t* count) {
    if (address > 0xFFFF || data == nullptr) {
        if (count != nullptr) *count = 0;
        return 0;
    }
    // Without a count the request is for one register.
    uint32_t n = 1;
    if (count != nullptr) {
        // count carries the number wanted in and the number done out. It is zeroed once read, so a
        // request that fails later leaves 0 in it.
        n = *count;
        *count = 0;
        // Address 0xFFFF with n = 1 is accepted, with n = 2 it is refused. The sum is 64 bits wide
        // because a large n would wrap in 32.
        if (n != 0 && uint64_t{address} + n - 1 > 0xFFFF) return 0;
    }
    return n;
}

// Each register is two big-endian bytes on the wire and is widened to one 32-bit element of data,
// so the length field is 2 * n.
VYO_Status readRegisters(NetInstance& instance, uint32_t address, uint32_t* data, uint32_t n, uint32_t* count) {
    ControlRequestFields req;
    req.command = command::readRegisters;
    req.address = address;
    req.lengthField = 2 * n;
    std::vector<uint8_t> payload;
    VYO_Status st = controlTransaction(instance, "VYOreadRegister", req, &payload);
    if (st != VYO_StatusOk) return st;
    // An answer longer than asked for is cut to n registers so that it cannot overrun data, and an
    // odd last byte is dropped: 5 bytes for n = 4 give 2 registers.
    const uint32_t got = static_cast<uint32_t>(std::min<std::size_t>(payload.size(), 2u * n) / 2);
    // Without a count nothing would tell the caller that part of data was not read.
    if (count == nullptr && got < n) return VYO_StatusProtocolViolation;
    for (uint32_t i = 0; i < got; ++i) data[i] = loadBe16(payload.data() + 2 * i);
    if (count != nullptr) *count = got;
    return VYO_StatusOk;
}

VYO_Status writeRegisters(NetInstance& instance, uint32_t address, const uint32_t* data, uint32_t n,
                          uint32_t* count) {
    std::vector<uint8_t> payload;
    encodeRegisterValues(std::span<const uint32_t>(data, n), payload);
    ControlRequestFields req;
    req.command = command::writeRegisters;
    req.address = address;
    req.payload = payload;
    req.lengthField = 2 * n;
    bool sent = false;
    VYO_Status st = controlTransaction(instance, "VYOwriteRegister", req, nullptr, &sent);
    if (sent && count != nullptr) *count = n; // sent is sent, whatever the answer
    return st;
}

// Passing no count makes an answer without the register a protocol violation, so value has been
// set whenever the status is Ok.
VYO_Status readRegister(NetInstance& instance, uint16_t address, uint32_t& value) {
    return readRegisters(instance, address, &value, 1, nullptr);
}

VYO_Status writeRegister(NetInstance& instance, uint16_t address, uint32_t value) {
    return writeRegisters(instance, address, &value, 1, nullptr);
}

VYO_Status sendReset(NetInstance& instance) {
    ControlRequestFields req;
    req.command = command::reset;
    return controlTransaction(instance, "VYOsendReset", req, nullptr);
}

// Gives the bits as they sit in the mode register. They do not always follow the mode's number:
// mode 3 is 0x018, which is 3 << 3, but mode 5 is 0x010. Modes 0 and 1 both give 0, so a caller
// must deal with mode 0 before using the result.
std::optional<uint32_t> frameModeField(VYO_FrameMode frameMode) {
    switch (frameMode) {
    case 0: return 0; // leaves the camera's mode
    case 1: return 0x000;
    case 3: return 0x018;
    case 4: return 0x020;
    case 5: return 0x010;
    case 7: return 0x038;
    default: return std::nullopt;
    }
}

VYO_Status setFrameMode(NetInstance& instance, VYO_FrameMode frameMode) {
    std::optional<uint32_t> field = frameModeField(frameMode);
    if (!field) {
        // The event names the modes there are, so a caller can show the choice.
        char text[120];
        std::snprintf(text, sizeof text, "VYOsetFrameMode: frame mode %ld is not one of 0 (unchanged), 1, 3, 4, 5, 7",
                      static_cast<long>(frameMode));
        report(instance, 1, VYO_EventIdGenericError, 0, text);
        return VYO_StatusNotSupported;
    }
    // Nothing is sent to the camera for mode 0; writing its field would select mode 1.
    if (frameMode == 0) return VYO_StatusOk;
    NetEntry entry = enterHeld(instance, "VYOsetFrameMode");
    if (!entry.entered()) return entry.status();
    uint32_t value = 0;
    if (readRegister(instance, regs::mode, value) != VYO_StatusOk) return VYO_StatusCommunicationError;
    // The register holds other bits besides the mode, and these are written back as they were
    // read.
    const uint32_t written = (value & ~uint32_t{modeFieldMask}) | *field;
    if (writeRegister(instance, regs::mode, written) != VYO_StatusOk) return VYO_StatusCommunicationError;
    uint32_t readBack = 0;
    if (readRegister(instance, regs::mode, readBack) != VYO_StatusOk) return VYO_StatusCommunicationError;
    // The write being accepted does not prove that the camera took the mode, so the field is read
    // back. Differences outside the mask are ignored.
    return ((readBack ^ written) & modeFieldMask) != 0 ? VYO_StatusNotSupported : VYO_StatusOk;
}

std::optional<VYO_FrameMode> frameModeOfField(uint32_t modeRegister) {
    const uint32_t field = modeRegister & modeFieldMask;
    // Mode 0 is left out because it shares its field value with mode 1: a field of 0 reads as mode
    // 1, and 0x010 as mode 5.
    for (VYO_FrameMode mode : {1, 3, 4, 5, 7})
        if (frameModeField(mode) == field) return mode;
    return std::nullopt;
}

VYO_Status getFrameMode(NetInstance& instance, VYO_FrameMode* frameMode) {
    if (frameMode == nullptr) return VYO_StatusInvalidParameter;
    uint32_t value = 0;
    VYO_Status st = readRegister(instance, regs::mode, value);
    if (st != VYO_StatusOk) return st;
    std::optional<VYO_FrameMode> mode = frameModeOfField(value);
    // The event carries the field shifted down to a small number: 0x030, which no mode uses, is
    // reported as 6. The caller's variable is left alone.
    if (!mode) {
        // A mode no number stands for must not read as one that does.
        report(instance, 2, VYO_EventIdGenericError, static_cast<int32_t>((value & modeFieldMask) >> 3),
               "VYOgetFrameMode: the mode register selects no known frame mode");
        return VYO_StatusInvalidConfiguration;
    }
    *frameMode = *mode;
    return VYO_StatusOk;
}

VYO_Status getIntegrationTime(NetInstance& instance, uint32_t* value) {
    if (value == nullptr) return VYO_StatusInvalidParameter;
    return readRegisters(instance, regs::integrationTime, value, 1, nullptr);
}

VYO_Status setIntegrationTime(NetInstance& instance, uint32_t value) {
    // The upper limit is the largest value a 16-bit register holds.
    if (value == 0 || value > 65535) return refuse(instance, "VYOsetIntegrationTime: %.10g is outside 1 to 65535", value);
    return writeRegister(instance, regs::integrationTime, value);
}

VYO_Status getFrameRate(NetInstance& instance, float* value) {
    if (value == nullptr) return VYO_StatusInvalidParameter;
    uint32_t reg = 0;
    VYO_Status st = readRegisters(instance, regs::frameRate, &reg, 1, nullptr);
    if (st == VYO_StatusOk) *value = static_cast<float>(reg);
    return st;
}

VYO_Status setFrameRate(NetInstance& instance, float value) {
    if (!(value >= 1.0f && value <= 65535.0f)) // NaN refused too
        return refuse(instance, "VYOsetFrameRate: %g frames/s is outside 1 to 65535 (whole frames per second)", value);
    // The fraction is dropped, so 29.97 sets 29. The range check above keeps the conversion to an
    // integer defined.
    return writeRegister(instance, regs::frameRate, static_cast<uint32_t>(std::trunc(value)));
}

// On a failed read the caller gets 0 rather than an unchanged value. The largest register value,
// 65535, gives 655350000, which still fits in 32 bits.
VYO_Status getModulationFrequency(NetInstance& instance, uint32_t* value) {
    if (value == nullptr) return VYO_StatusInvalidParameter;
    uint32_t reg = 0;
    VYO_Status st = readRegisters(instance, regs::modulationFrequency, &reg, 1, nullptr);
    *value = st == VYO_StatusOk ? reg * 10000u : 0;
    return st;
}

VYO_Status setModulationFrequency(NetInstance& instance, uint32_t value) {
    bool supported = false;
    for (uint32_t f : modulationFrequencies) supported = supported || f == value;
    if (!supported)
        return refuse(instance,
                      "VYOsetModulationFrequency: %.10g Hz is not one of 5000000, 7500000, 10000000, 15000000, "
                      "20000000, 25000000, 30000000",
                      value);
    // Exact for all table entries: 7500000 becomes 750.
    return writeRegister(instance, regs::modulationFrequency, value / 10000u);
}

VYO_Status getGlobalOffset(NetInstance& instance, float* value) {
    if (value == nullptr) return VYO_StatusInvalidParameter;
    // One entry covers both reads: if the frequency changed between them, the address would belong
    // to the previous frequency's offset.
    NetEntry entry = enterHeld(instance, noTrace);
    if (!entry.entered()) return entry.status();
    uint16_t address = 0;
    VYO_Status st = globalOffsetRegister(instance, address);
    if (st != VYO_StatusOk) return st;
    uint32_t reg = 0;
    st = readRegister(instance, address, reg);
    // The register holds a signed 16-bit number, so 0xFFFE must pass through int16_t to read as -2
    // and not as 65534.
    if (st == VYO_StatusOk) *value = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(reg)));
    return st;
}

VYO_Status setGlobalOffset(NetInstance& instance, float value) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(value >= -32768.0f && value <= 32767.0f))
        return refuse(instance, "VYOsetGlobalOffset: %g is outside -32768 to 32767", value);
    NetEntry entry = enterHeld(instance, noTrace);
    if (!entry.entered()) return entry.status();
    uint16_t address = 0;
    VYO_Status st = globalOffsetRegister(instance, address);
    if (st != VYO_StatusOk) return st;
    // Truncation is towards zero: -2.7 becomes -2, which is sent as 0xFFFE.
    const int32_t offset = static_cast<int32_t>(std::trunc(value));
    return writeRegister(instance, address, static_cast<uint16_t>(offset));
}

VYO_Status writeCurrentConfigToNvm(NetInstance& instance) {
    // Blocks the caller for up to 7 s in each of the two waits, besides the fixed pauses.
    return runConfigCommand(instance, {saveConfigCommand, 7000, 50, 150, "VYOwriteCurrentConfigToNvm() failed"});
}

VYO_Status restoreDefaultConfig(NetInstance& instance) {
    // Restoring is given up to 20 s per wait and is polled less often than saving.
    return runConfigCommand(instance, {restoreConfigCommand, 20000, 500, 550, "VYOrestoreDefaultConfig() failed"});
}

} // namespace vyo::net
