#include "registers.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "command_protocol.h"
#include "device_table.h"
#include "os_time.h"
#include "usb_results.h"

namespace vyo::usb {

namespace {

constexpr float speedOfLight = 299792448.0f; // 299792458 m/s as a float

VYO_Status readCamera(UsbInstance& instance, uint32_t address, uint32_t& value) {
    return toStatus(readRegister(instance.slotIndex, address, value), FailureDetail::anyFailureUnreachable);
}

VYO_Status writeMapped(UsbInstance& instance, uint32_t address, uint32_t value) {
    return toStatus(writeRegister(instance.slotIndex, address, value), FailureDetail::registerRefusal);
}

VYO_Status writeAnyFailure(UsbInstance& instance, uint32_t address, uint32_t value) {
    return toStatus(writeRegister(instance.slotIndex, address, value), FailureDetail::anyFailureUnreachable);
}

// The rearranged date orders as a plain integer, which the firmware comparisons rely on; it is
// left alone when the read fails.
VYO_Status readFirmwareDate(UsbInstance& instance, uint32_t& rearranged) {
    uint32_t raw = 0;
    VYO_Status s = readCamera(instance, regFirmwareDate, raw);
    if (s == VYO_StatusOk) rearranged = rearrangeFirmwareDate(raw);
    return s;
}

VYO_Status readLibraryRegister(UsbInstance& instance, uint32_t address, uint32_t& value) {
    switch (address) {
    case libRegCommitWiggling: value = 0; return VYO_StatusOk;
    case libRegFilterEnabled: value = instance.conversion.filterEnabled(); return VYO_StatusOk;
    case libRegFilterWindowSize: value = instance.conversion.filterWindowSize(); return VYO_StatusOk;
    default: return VYO_StatusInvalidAddress;
    }
}

VYO_Status writeLibraryRegister(UsbInstance& instance, uint32_t address, uint32_t value) {
    switch (address) {
    case libRegCommitWiggling:
        if (value == 0) return VYO_StatusOk;
        return toStatus(commitFlash(instance.slotIndex, transferTypeWiggling), FailureDetail::anyFailureUnreachable);
    case libRegFilterEnabled: instance.conversion.setFilterEnabled(value); return VYO_StatusOk;
    case libRegFilterWindowSize:
        if (value != 3 && value != 5 && value != 7) return VYO_StatusInvalidParameter;
        instance.conversion.setFilterWindowSize(value);
        return VYO_StatusOk;
    default: return VYO_StatusInvalidAddress;
    }
}

// Camera register addresses of a run; past 255 the read or write itself refuses.
uint32_t runAddress(uint32_t address, uint32_t i) {
    // The sum needs 64 bits: 255 + 4294967295 would wrap to 254 in 32 bits and hit a camera
    // register.
    uint64_t a = uint64_t{address} + i;
    return a > 256 ? 256 : static_cast<uint32_t>(a);
}

} // namespace

// Half the distance light travels in one modulation period, in millimetres: 20000000 Hz gives
// about 7494.8. The callers here rule out 0 Hz, which would give infinity.
float unambiguousRangeMm(uint32_t frequencyHz) {
    return (1.0f / static_cast<float>(frequencyHz)) * speedOfLight * 0.5f * 1000.0f;
}

std::optional<int32_t> truncToInt32(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    float t = std::trunc(value);
    // 2147483648 is the bound because INT32_MAX has no exact float. Outside the range the cast
    // would be undefined behaviour.
    if (t < -2147483648.0f || t >= 2147483648.0f) return std::nullopt;
    return static_cast<int32_t>(t);
}

std::optional<uint32_t> truncToUint32(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    float t = std::trunc(value);
    if (t < 0.0f || t >= 4294967296.0f) return std::nullopt;
    return static_cast<uint32_t>(t);
}

FrameModeWords frameModeWords(VYO_FrameMode mode) {
    switch (mode) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6: return {true, 0x123, 4, 0xE29FF7DFu, 0x028017C0u};
    case 7: return {true, 0x123, 4, ~(1u << 11), 0x1FE017E0u};
    case 8: return {true, 0x10123, 1, 0xFF9FE83Fu, 0x820u};
    default: return {};
    }
}

// The division drops the remainder, so 20050000 Hz still counts as step 200, the fifth entry, and
// gives regOffsetFirst + 4. The entries stand in register order; a frequency outside the list, 0
// included, has no register.
std::optional<uint32_t> offsetRegisterFor(uint32_t frequencyHz) {
    constexpr uint32_t steps[] = {50, 75, 100, 150, 200, 250, 300};
    uint32_t step = frequencyHz / 100000;
    for (uint32_t i = 0; i < 7; ++i)
        if (steps[i] == step) return regOffsetFirst + i;
    return std::nullopt;
}

VYO_Status readRegisters(UsbInstance& instance, uint32_t address, uint32_t* data, uint32_t* count) {
    uint32_t n = count != nullptr ? *count : 1;
    if (count != nullptr) *count = 0;
    if (address >= 256) {
        if (count != nullptr && n != 1) return VYO_StatusInvalidParameter;
        VYO_Status s = readLibraryRegister(instance, address, data[0]);
        if (s == VYO_StatusOk && count != nullptr) *count = 1;
        return s;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t value = 0;
        const UsbResult r = readRegister(instance.slotIndex, runAddress(address, i), value);
        if (r != usbOk) return toStatus(r, FailureDetail::anyFailureUnreachable);
        data[i] = value;
        if (count != nullptr) ++*count;
    }
    return VYO_StatusOk;
}

VYO_Status writeRegisters(UsbInstance& instance, uint32_t address, const uint32_t* data, uint32_t* count) {
    uint32_t n = count != nullptr ? *count : 1;
    if (count != nullptr) *count = 0;
    if (address >= 256) {
        VYO_Status s = writeLibraryRegister(instance, address, data[0]);
        if (s == VYO_StatusOk && count != nullptr) *count = 1;
        return s;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const UsbResult r = writeRegister(instance.slotIndex, runAddress(address, i), data[i]);
        if (r != usbOk) return toStatus(r, FailureDetail::registerRefusal);
        if (count != nullptr) ++*count;
    }
    return VYO_StatusOk;
}

VYO_Status setFrameMode(UsbInstance& instance, VYO_FrameMode mode) {
    if (!frameModeSupported(mode)) {
        // Refused before any camera traffic; the event names the modes there are.
        char text[120];
        std::snprintf(text, sizeof text, "VYOsetFrameMode: frame mode %ld is not one of 0, 1, 2, 3, 4, 6, 7, 8",
                      static_cast<long>(mode));
        reportInfoEvent(instance.sink, 1, VYO_EventIdGenericError, 0, text);
        return VYO_StatusNotSupported;
    }
    uint32_t sensorMode = 0;
    if (VYO_Status s = readCamera(instance, regSensorMode, sensorMode); s != VYO_StatusOk) return s;
    FrameModeWords words = frameModeWords(mode);
    if (words.writes) {
        VYO_Status s = writeMapped(instance, regModeWordA, words.modeWordA);
        if (s == VYO_StatusOk) s = writeMapped(instance, regModeWordB, words.modeWordB);
        if (s == VYO_StatusOk)
            s = writeMapped(instance, regSensorMode, (sensorMode & words.sensorModeAnd) | words.sensorModeOr);
        if (s != VYO_StatusOk) return s;
    }
    instance.frameMode.store(mode);
    return VYO_StatusOk;
}

VYO_Status setIntegrationTime(UsbInstance& instance, uint32_t integrationTime) {
    return writeAnyFailure(instance, regIntegrationTime, integrationTime);
}

VYO_Status getIntegrationTime(UsbInstance& instance, uint32_t& integrationTime) {
    return readCamera(instance, regIntegrationTime, integrationTime);
}

std::optional<uint32_t> frameRateRegisterValue(bool newFirmware, float frameRate) {
    if (!std::isfinite(frameRate) || !(frameRate > 0.0f)) return std::nullopt;
    if (newFirmware) {
        // Whole frames per second, read back as a signed number; 0 would
        // leave the camera unpaced.
        std::optional<int32_t> whole = truncToInt32(frameRate);
        if (!whole || *whole < 1) return std::nullopt;
        return static_cast<uint32_t>(*whole);
    }
    // A period in 4 us steps, where 0 means "from the integration time".
    std::optional<uint32_t> period = truncToUint32(1000000.0f / (frameRate * 4.0f));
    if (!period || *period == 0) return std::nullopt;
    return period;
}

namespace {

// The event says which rates the camera holds, so a caller can show why.
VYO_Status refuseFrameRate(UsbInstance& instance, float frameRate, const char* holds) {
    char text[160];
    std::snprintf(text, sizeof text, "VYOsetFrameRate: %g frames/s does not fit the camera: %s", frameRate, holds);
    reportInfoEvent(instance.sink, 1, VYO_EventIdGenericError, 0, text);
    return VYO_StatusInvalidParameter;
}

} // namespace

VYO_Status setFrameRate(UsbInstance& instance, float frameRate) {
    // No rate of either firmware; refused before the camera is asked which it has.
    if (!std::isfinite(frameRate) || !(frameRate > 0.0f))
        return refuseFrameRate(instance, frameRate, "a rate is a number above 0");
    uint32_t date = 0;
    if (VYO_Status s = readFirmwareDate(instance, date); s != VYO_StatusOk) return s;
    const bool newFirmware = isNewFirmware(date);
    std::optional<uint32_t> value = frameRateRegisterValue(newFirmware, frameRate);
    if (!value)
        return refuseFrameRate(instance, frameRate,
                               newFirmware ? "its firmware holds whole rates of 1 to 2147483647 frames/s"
                                           : "its firmware holds a period of 4 us steps, rates up to 250000 frames/s");
    if (newFirmware) return writeMapped(instance, regFrameRate, *value);
    std::fputs(">>>>>>>>>> OLD FIRMWARE\n", stdout);
    return writeAnyFailure(instance, regFramePeriod, *value);
}

VYO_Status getFrameRate(UsbInstance& instance, float& frameRate) {
    uint32_t date = 0;
    if (VYO_Status s = readFirmwareDate(instance, date); s != VYO_StatusOk) return s;
    uint32_t value = 0;
    if (isNewFirmware(date)) {
        if (VYO_Status s = readCamera(instance, regFrameRate, value); s != VYO_StatusOk) return s;
        frameRate = static_cast<float>(static_cast<int32_t>(value));
        return VYO_StatusOk;
    }
    if (VYO_Status s = readCamera(instance, regFramePeriod, value); s != VYO_StatusOk) return s;
    if (value != 0) {
        frameRate = 1000000.0f / (static_cast<float>(value) * 4.0f);
        return VYO_StatusOk;
    }
    // A period of 0 gives no rate, so the integration time is used instead: 1000 gives 1000000 /
    // 5500, about 181.8. The added 1500 also keeps the divisor above zero.
    if (VYO_Status s = readCamera(instance, regIntegrationTime, value); s != VYO_StatusOk) return s;
    frameRate = 1000000.0f / (static_cast<float>(value) * 4.0f + 1500.0f);
    return VYO_StatusOk;
}

VYO_Status setGlobalOffset(UsbInstance& instance, float offsetMm) {
    uint32_t date = 0;
    uint32_t frequency = 0;
    if (VYO_Status s = readFirmwareDate(instance, date); s != VYO_StatusOk) return s;
    if (VYO_Status s = readCamera(instance, regModulationFrequency, frequency); s != VYO_StatusOk) return s;
    if (isNewFirmware(date)) {
        // Both are settled before the first write, so an unlisted frequency or an offset beyond
        // int32 changes nothing in the camera.
        std::optional<uint32_t> reg = offsetRegisterFor(frequency);
        std::optional<int32_t> offset = truncToInt32(offsetMm);
        if (!reg || !offset) return VYO_StatusInvalidParameter;
        VYO_Status s = writeMapped(instance, *reg, static_cast<uint32_t>(*offset));
        if (s != VYO_StatusOk) return s;
        // The camera takes the new offset when the frequency is written again.
        sleepMs(1000);
        if ((s = writeMapped(instance, regModulationFrequency, frequency)) != VYO_StatusOk) return s;
        // A zero offset also clears the general register; any other leaves it as it is.
        if (*offset == 0) s = writeMapped(instance, regGlobalOffset, 0);
        return s;
    }
    // Only a negative offset is folded into the range, and the range of 0 Hz
    // is not a number; other offsets are written as they are.
    if (offsetMm < 0.0f && frequency == 0) return VYO_StatusInvalidConfiguration;
    // At 20000000 Hz, -100 mm becomes 7394.8 and is written as 7394; getGlobalOffset subtracts the
    // range again and gets -100.8, cut to -100.
    float value = offsetMm < 0.0f ? offsetMm + unambiguousRangeMm(frequency) : offsetMm;
    std::optional<int32_t> offset = truncToInt32(value);
    if (!offset) return VYO_StatusInvalidParameter;
    return writeAnyFailure(instance, regGlobalOffset, static_cast<uint32_t>(*offset));
}

VYO_Status getGlobalOffset(UsbInstance& instance, float& offsetMm) {
    uint32_t date = 0;
    uint32_t frequency = 0;
    uint32_t value = 0;
    if (VYO_Status s = readFirmwareDate(instance, date); s != VYO_StatusOk) return s;
    // Strictly later here: the firmware of the changeover day still keeps the old encoding.
    if (date > newFirmwareDate) {
        if (VYO_Status s = readCamera(instance, regModulationFrequency, frequency); s != VYO_StatusOk) return s;
        if (VYO_Status s = readCamera(instance, regGlobalOffset, value); s != VYO_StatusOk) return s;
        // The register holds a signed number: 0xFFFFFFF4 reads as -12.
        offsetMm = static_cast<float>(static_cast<int32_t>(value));
        return VYO_StatusOk;
    }
    if (VYO_Status s = readCamera(instance, regGlobalOffset, value); s != VYO_StatusOk) return s;
    if (VYO_Status s = readCamera(instance, regModulationFrequency, frequency); s != VYO_StatusOk) return s;
    // Only a non-zero register is unfolded by the range, which 0 Hz does not have.
    if (value != 0 && frequency == 0) return VYO_StatusInvalidConfiguration;
    float offset = static_cast<float>(value);
    // Zero stays zero; unfolded at 20000000 Hz it would come out as -7494 instead.
    if (value != 0) offset -= unambiguousRangeMm(frequency);
    offsetMm = std::trunc(offset);
    return VYO_StatusOk;
}

VYO_Status writeCurrentConfigToNvm(UsbInstance& instance) {
    return toStatus(commitFlash(instance.slotIndex, flashStoreConfiguration), FailureDetail::anyFailureUnreachable);
}

} // namespace vyo::usb
