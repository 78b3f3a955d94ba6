// The camera's side of the USB command protocol, scripted by the fuzzer: every
// bulk transfer the library makes is answered with what the input says
// (bytes, a short reply, an error, a time-out). The script drives register
// reads and writes, frame fetches, data reads, flash commits and file
// transfers on one slot. Whatever the replies, each command returns one of its
// documented results, a register value is handed out only when both replies
// arrived whole and is the one the camera sent, and a frame fetch hands out
// exactly the bytes the camera delivered, as many as register 3 announced.
//
// The transfers are answered by usb_bulk_read and usb_bulk_write defined here,
// which take the place of the system library's: the library under test is
// unchanged and unaware of it.
#include <usb.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/byte_order.h"
#include "usb/command_protocol.h"
#include "usb/device_table.h"
#include "fuzz_checks.h"
#include "usb/usb_results.h"

using namespace vyo::usb;

namespace {

struct Read {
    int endpoint;
    int result;
    std::vector<uint8_t> bytes;
};

struct Script {
    FuzzedDataProvider* input = nullptr;
    std::vector<Read> reads;                // this command's reads, in order
    std::vector<std::vector<uint8_t>> writes; // and its writes, as far as they went
};
Script script;

constexpr int kEio = -5, kEtimedout = -110, kEnodev = -19;

bool isOneOf(int r, std::initializer_list<int> results) {
    return std::find(results.begin(), results.end(), r) != results.end();
}

std::vector<Read> readsOn(int endpoint) {
    std::vector<Read> out;
    for (const Read& r : script.reads)
        if (r.endpoint == endpoint) out.push_back(r);
    return out;
}

} // namespace

extern "C" int usb_bulk_read(usb_dev_handle*, int ep, char* bytes, int size, int) {
    FuzzedDataProvider& in = *script.input;
    int result = kEtimedout; // a camera that has nothing more to say
    std::vector<uint8_t> got;
    if (in.remaining_bytes() != 0) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: result = kEio; break;
        case 1: result = kEtimedout; break;
        case 2: result = kEnodev; break;
        case 3: result = 0; break;
        default: {
            const int want = in.ConsumeIntegralInRange(1, std::max(1, size));
            got = in.ConsumeBytes<uint8_t>(static_cast<std::size_t>(std::min(want, size)));
            result = static_cast<int>(got.size());
            if (result == 0) result = kEtimedout;
            std::copy(got.begin(), got.end(), reinterpret_cast<uint8_t*>(bytes));
        }
        }
    }
    FUZZ_CHECK(result <= size);
    script.reads.push_back({ep, result, got});
    return result;
}

extern "C" int usb_bulk_write(usb_dev_handle*, int, const char* bytes, int size, int) {
    FuzzedDataProvider& in = *script.input;
    int result = size;
    if (in.remaining_bytes() != 0) {
        switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: result = kEio; break;
        case 1: result = size > 0 ? size - 1 : 0; break;
        default: break;
        }
    }
    const auto* b = reinterpret_cast<const uint8_t*>(bytes);
    script.writes.emplace_back(b, b + std::max(0, result));
    return result;
}

namespace {

constexpr uint32_t slotIndex = 3;
usb_dev_handle* const fakeHandle = reinterpret_cast<usb_dev_handle*>(0x1000);

void openSlot() {
    UsbDeviceSlot& slot = deviceSlot(slotIndex);
    slot.usbHandle = fakeHandle;
    slot.inUse = 1;
}

// A register command's replies: the value is taken only from a whole second
// reply, and the camera's result code decides the outcome.
void checkRegisterOutcome(int r, bool isRead, uint32_t value, uint32_t before) {
    FUZZ_CHECK(isOneOf(r, {usbOk, usbTransferFailed, usbBadAddress, usbRegisterRefusedCode2, usbRegisterRefusedCode4, usbRegisterNotAllowedNow, usbRegisterRefusedCode32,
                           usbBadSlot, usbOutOfMemory}));
    if (!isRead) return;
    if (r != usbOk) {
        FUZZ_CHECK(value == before);
        return;
    }
    const std::vector<Read> replies = readsOn(endpointReplyIn);
    FUZZ_CHECK(replies.size() == 2);
    FUZZ_CHECK(replies[0].result >= 2);
    FUZZ_CHECK(registerResultForCode(replies[0].bytes[1]) == usbOk);
    FUZZ_CHECK(replies[1].result == 4);
    FUZZ_CHECK(value == vyo::loadBe32(replies[1].bytes.data()));
}

void checkFrameTransfer(const FrameTransfer& t, const std::vector<uint8_t>& raw, uint32_t maxLength) {
    FUZZ_CHECK(isOneOf(t.registerResult, {usbOk, usbTransferFailed, usbRegisterRefusedCode2, usbRegisterRefusedCode4, usbRegisterNotAllowedNow, usbRegisterRefusedCode32}));
    if (t.registerResult != usbOk) return;
    FUZZ_CHECK(isOneOf(t.dataResult, {usbOk, usbTransferFailed, usbShortData, usbRefused, usbOutOfMemory}));
    if (t.dataResult != usbOk) return;
    FUZZ_CHECK(t.length <= maxLength);
    FUZZ_CHECK(raw.size() == t.length);
    std::vector<uint8_t> delivered;
    for (const Read& r : readsOn(endpointDataIn)) delivered.insert(delivered.end(), r.bytes.begin(), r.bytes.end());
    FUZZ_CHECK(delivered == raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vyo::fuzz::ExactCopy copy(data, size);
    FuzzedDataProvider in(copy.data(), copy.size());
    script.input = &in;
    openSlot();
    std::vector<uint8_t> raw;
    for (int step = 0; step < 16 && in.remaining_bytes() != 0; ++step) {
        script.reads.clear();
        script.writes.clear();
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: {
            const uint32_t address = in.ConsumeIntegralInRange<uint32_t>(0, 260);
            const uint32_t before = 0xC0FFEE00u + static_cast<uint32_t>(step);
            uint32_t value = before;
            const int r = readRegister(slotIndex, address, value);
            checkRegisterOutcome(r, true, value, before);
            if (address > 255) FUZZ_CHECK(r == usbBadAddress && script.writes.empty() && script.reads.empty());
            break;
        }
        case 1: {
            const uint32_t address = in.ConsumeIntegralInRange<uint32_t>(0, 260);
            const int r = writeRegister(slotIndex, address, in.ConsumeIntegral<uint32_t>());
            checkRegisterOutcome(r, false, 0, 0);
            break;
        }
        case 2: {
            const uint32_t maxLength = in.ConsumeBool() ? 4096 : 155648;
            const FrameTransfer t = readFrameTransfer(slotIndex, raw, maxLength);
            checkFrameTransfer(t, raw, maxLength);
            break;
        }
        case 3: {
            std::vector<uint8_t> buffer(in.ConsumeIntegralInRange<std::size_t>(0, 2048));
            const int r = readDataBlock(slotIndex, buffer);
            FUZZ_CHECK(isOneOf(r, {usbOk, usbTransferFailed, usbShortData, usbRefused}));
            if (buffer.empty()) FUZZ_CHECK(r == usbOk && script.reads.empty() && script.writes.empty());
            break;
        }
        case 4: {
            const int r = commitFlash(slotIndex, in.ConsumeBool() ? transferTypeWiggling : flashStoreConfiguration);
            FUZZ_CHECK(isOneOf(r, {usbOk, usbTransferFailed, usbRefused}));
            break;
        }
        case 5: {
            std::vector<uint8_t> payload(in.ConsumeIntegralInRange<std::size_t>(0, 64), 0x5A);
            const int r = transferFile(slotIndex, transferTypeWiggling, payload, in.ConsumeBool());
            FUZZ_CHECK(isOneOf(r, {usbOk, usbTransferFailed, usbRefused}));
            break;
        }
        }
        // Every command opens with a whole header whose first word is its length.
        if (!script.writes.empty() && script.writes[0].size() >= 8) {
            const uint32_t total = vyo::loadLe32(script.writes[0].data());
            FUZZ_CHECK(total >= script.writes[0].size());
        }
    }
    script.input = nullptr;
    return 0;
}
