#include "command_protocol.h"

#include <climits>
#include <mutex>

#include "common/byte_order.h"
#include "camera_registers.h"
#include "device_table.h"
#include "usb_results.h"
#include "usb_settings.h"

namespace vyo::usb {

namespace {

constexpr int bulkTimeout = VYO_USB_BULK_TIMEOUT_MS;

// A write counts only when every byte went out.
bool bulkWrite(usb_dev_handle* handle, uint8_t endpoint, std::span<const uint8_t> bytes) {
    if (bytes.size() > INT_MAX) return false;
    int size = static_cast<int>(bytes.size());
    // The Windows port declares the bytes char* (it only reads them); a
    // char* suits a const char* declaration as well.
    char* out = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    return usb_bulk_write(handle, endpoint, out, size, bulkTimeout) == size;
}

int bulkRead(usb_dev_handle* handle, uint8_t endpoint, std::span<uint8_t> bytes, int timeoutMs) {
    return usb_bulk_read(handle, endpoint, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()),
                         timeoutMs);
}

// Reads one 4-byte status reply; the camera's result code is byte 1.
UsbResult readStatus(UsbDeviceSlot& slot, int timeoutMs, uint8_t& code) {
    if (!stillInUse(slot)) return usbTransferFailed;
    std::array<uint8_t, 4> reply{};
    // Two bytes are enough, since the code is byte 1; a timeout, an error or a one-byte reply
    // fails.
    if (bulkRead(slot.usbHandle, endpointReplyIn, reply, timeoutMs) < 2) return usbTransferFailed;
    code = reply[1];
    return usbOk;
}

UsbResult sendHeader(UsbDeviceSlot& slot, const CommandHeader& header) {
    if (!stillInUse(slot) || slot.usbHandle == nullptr) return usbTransferFailed;
    return bulkWrite(slot.usbHandle, endpointCommandOut, std::span(header.bytes.data(), header.size))
               ? usbOk
               : usbTransferFailed;
}

// A failed exchange may leave replies the camera still sends (a reply that
// timed out arrives late, a frame cut short is finished). Left in the
// endpoints, the next command would take them for its own answers and stay
// one reply behind from then on, so they are read off and dropped here.
void drainAfterFailure(UsbDeviceSlot& slot, UsbResult result) {
    if (result != usbTransferFailed && result != usbShortData) return;
    if (!stillInUse(slot) || slot.usbHandle == nullptr) return;
    static thread_local std::array<uint8_t, 16384> sink;
    for (uint8_t endpoint : {endpointReplyIn, endpointDataIn})
        discardReads(slot, endpoint, sink, VYO_USB_DRAIN_TIMEOUT_MS, 64);
}

// Register read under the held commandMutex.
UsbResult readRegisterLocked(UsbDeviceSlot& slot, uint32_t address, uint32_t& value) {
    UsbResult r = sendHeader(slot, buildCommandHeader(commandRegisterRead, 1, static_cast<uint8_t>(address)));
    if (r != usbOk) return r;
    uint8_t code = 0;
    if ((r = readStatus(slot, bulkTimeout, code)) != usbOk) return r;
    // The value reply is read whatever the code, so the protocol stays in step.
    if (!stillInUse(slot)) return usbTransferFailed;
    std::array<uint8_t, 4> reply{};
    if (bulkRead(slot.usbHandle, endpointReplyIn, reply, bulkTimeout) != 4) return usbTransferFailed;
    // Checked only now that both replies are read; a refused read leaves value as it was.
    if ((r = registerResultForCode(code)) != usbOk) return r;
    value = loadBe32(reply.data());
    return usbOk;
}

UsbResult writeRegisterLocked(UsbDeviceSlot& slot, uint32_t address, uint32_t value) {
    UsbResult r = sendHeader(slot, buildCommandHeader(commandRegisterWrite, 1, static_cast<uint8_t>(address), value));
    if (r != usbOk) return r;
    uint8_t code = 0;
    if ((r = readStatus(slot, bulkTimeout, code)) != usbOk) return r;
    if (!stillInUse(slot)) return usbTransferFailed;
    std::array<uint8_t, 4> ignored{};
    // The second reply only has to be taken off the endpoint. Its content and length do not
    // matter, so only a negative result fails, where a register read insists on 4 bytes.
    if (bulkRead(slot.usbHandle, endpointReplyIn, ignored, bulkTimeout) < 0) return usbTransferFailed;
    return registerResultForCode(code);
}

UsbResult readDataBlockLocked(UsbDeviceSlot& slot, std::span<uint8_t> buffer) {
    UsbResult r = sendHeader(slot, buildCommandHeader(commandDataRead, 0, 0));
    if (r != usbOk) return r;
    uint8_t code = 0;
    if ((r = readStatus(slot, bulkTimeout, code)) != usbOk) return r;
    if (code != 0) return usbRefused;
    std::size_t got = 0;
    // One read may bring less than asked for, so the rest is requested again: for 40000 bytes, got
    // may go 0, 16384, 40000. A timeout or error ends the loop and gives usbShortData.
    while (got < buffer.size() && stillInUse(slot)) {
        int n = bulkRead(slot.usbHandle, endpointDataIn, buffer.subspan(got), bulkTimeout);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == buffer.size() ? usbOk : usbShortData;
}

// A flash command has a single status reply, with its own timeout, and no second reply to read as
// after a register write.
UsbResult sendFlashCommandLocked(UsbDeviceSlot& slot, uint8_t registerNumber, uint32_t value) {
    UsbResult r = sendHeader(slot, buildCommandHeader(commandFlash, 0, registerNumber, value));
    if (r != usbOk) return r;
    uint8_t code = 0;
    if ((r = readStatus(slot, VYO_USB_FLASH_REPLY_TIMEOUT_MS, code)) != usbOk) return r;
    return code == 0 ? usbOk : usbRefused;
}

UsbResult commitFlashLocked(UsbDeviceSlot& slot, uint32_t command) {
    // Each step runs only if the one before succeeded, and the first failure is returned. The
    // caller's hold on commandMutex keeps other commands from getting in between.
    UsbResult r = sendFlashCommandLocked(slot, flashUnlockRegister, VYO_USB_UNLOCK_WORD);
    if (r == usbOk) r = sendFlashCommandLocked(slot, flashCommandRegister, command);
    if (r == usbOk) r = sendFlashCommandLocked(slot, flashUnlockRegister, 0);
    return r;
}

UsbResult transferFileLocked(UsbDeviceSlot& slot, uint32_t transferType, std::span<const uint8_t> payload, bool commit) {
    // The transfer type travels in the value field, and the length field counts header and
    // payload: 1000 payload bytes give 1012.
    auto header = buildCommandHeader(commandFlash, 0, fileTransferAddress, transferType,
                                     static_cast<uint32_t>(payload.size()));
    UsbResult r = sendHeader(slot, header);
    if (r != usbOk) return r;
    // The payload follows on the command endpoint before any status is read; one status answers
    // for both.
    if (!stillInUse(slot) || !bulkWrite(slot.usbHandle, endpointCommandOut, payload)) return usbTransferFailed;
    uint8_t code = 0;
    if ((r = readStatus(slot, bulkTimeout, code)) != usbOk) return r;
    if (code != 0) return usbRefused;
    return commit ? commitFlashLocked(slot, transferType) : usbOk;
}

// One whole exchange under the slot's commandMutex; what a failed one leaves
// in the endpoints is read off before the next command can take it.
template <class Exchange>
UsbResult exchange(uint32_t slotIndex, Exchange&& body) {
    // Must come before deviceSlot, which indexes the table without a range check.
    if (!slotOpen(slotIndex)) return usbBadSlot;
    UsbDeviceSlot& slot = deviceSlot(slotIndex);
    std::lock_guard lock(slot.commandMutex);
    const UsbResult r = body(slot);
    drainAfterFailure(slot, r);
    return r;
}

} // namespace

// Bytes 0-3 hold the total length, low byte first, then come code, zero, register count and
// address. Reading register 3 gives 08 00 00 00 20 00 01 03.
CommandHeader buildCommandHeader(uint8_t code, uint8_t registerCount, uint8_t address) {
    CommandHeader h;
    h.size = 8;
    storeLe32(h.bytes.data(), 8);
    h.bytes[4] = code;
    h.bytes[5] = 0;
    h.bytes[6] = registerCount;
    h.bytes[7] = address;
    return h;
}

// Extends the 8-byte form and overwrites its length. The value in bytes 8-11 goes high byte first,
// unlike the length.
CommandHeader buildCommandHeader(uint8_t code, uint8_t registerCount, uint8_t address, uint32_t value,
                                 uint32_t payloadLength) {
    CommandHeader h = buildCommandHeader(code, registerCount, address);
    h.size = 12;
    storeLe32(h.bytes.data(), 12 + payloadLength);
    storeBe32(h.bytes.data() + 8, value);
    return h;
}

// For register commands only; data and flash commands take any nonzero code as a refusal.
UsbResult registerResultForCode(uint8_t code) {
    switch (code) {
    case 2: return usbRegisterRefusedCode2;
    case 4: return usbRegisterRefusedCode4;
    case 16: return usbRegisterNotAllowedNow;
    case 32: return usbRegisterRefusedCode32;
    default: return usbOk; // 0 and every code without a meaning of its own
    }
}

UsbResult readRegister(uint32_t slotIndex, uint32_t address, uint32_t& value) {
    if (!slotOpen(slotIndex)) return usbBadSlot;
    // The header has one byte for the address, so 256 would otherwise be cut to register 0.
    if (address > 255) return usbBadAddress;
    return exchange(slotIndex, [&](UsbDeviceSlot& slot) { return readRegisterLocked(slot, address, value); });
}

UsbResult writeRegister(uint32_t slotIndex, uint32_t address, uint32_t value) {
    if (!slotOpen(slotIndex)) return usbBadSlot;
    if (address > 255) return usbBadAddress;
    return exchange(slotIndex, [&](UsbDeviceSlot& slot) { return writeRegisterLocked(slot, address, value); });
}

UsbResult readDataBlock(uint32_t slotIndex, std::span<uint8_t> buffer) {
    if (!slotOpen(slotIndex)) return usbBadSlot;
    if (buffer.empty()) return usbOk;
    if (buffer.size() > INT_MAX) return usbShortData;
    return exchange(slotIndex, [&](UsbDeviceSlot& slot) { return readDataBlockLocked(slot, buffer); });
}

FrameTransfer readFrameTransfer(uint32_t slotIndex, std::vector<uint8_t>& raw, uint32_t maxLength) {
    FrameTransfer t;
    bool ran = false;
    // The exchange's result is the failing step's, so what it left is drained.
    const UsbResult r = exchange(slotIndex, [&](UsbDeviceSlot& slot) {
        ran = true;
        t.registerResult = readRegisterLocked(slot, regTransferLength, t.length);
        if (t.registerResult != usbOk) return t.registerResult;
        if (t.length > maxLength || t.length > INT_MAX) {
            t.dataResult = usbOutOfMemory;
            return t.dataResult;
        }
        raw.resize(t.length);
        t.dataResult = t.length == 0 ? usbOk : readDataBlockLocked(slot, raw);
        return t.dataResult;
    });
    if (!ran) t.registerResult = r; // the slot was not open: nothing read
    return t;
}

UsbResult commitFlash(uint32_t slotIndex, uint32_t command) {
    return exchange(slotIndex, [&](UsbDeviceSlot& slot) { return commitFlashLocked(slot, command); });
}

UsbResult transferFile(uint32_t slotIndex, uint32_t transferType, std::span<const uint8_t> payload, bool commit) {
    if (!slotOpen(slotIndex)) return usbBadSlot;
    // Leaves room for the 12 header bytes, so the total length still fits an int.
    if (payload.size() > INT_MAX - 12) return usbOutOfMemory;
    return exchange(slotIndex,
                    [&](UsbDeviceSlot& slot) { return transferFileLocked(slot, transferType, payload, commit); });
}

} // namespace vyo::usb
