#include "flash_update.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

#include "checksums.h"
#include "control_channel.h"
#include "control_message.h"
#include "net_report.h"
#include "os_time.h"
#include "registers.h"

namespace vyo::net {

namespace {

void callBack(VYO_ProgressCallback progress, VYO_Status status, uint8_t percentage) {
    if (progress != nullptr) progress(status, percentage);
}

void info(NetInstance& i, uint8_t level, int32_t status, const char* text) {
    report(i, level, VYO_EventIdInformation, status, text);
}

// Sends one request and takes its answer, up to flashAttempts times.
VYO_Status sendPacket(NetInstance& i, std::span<const uint8_t> message, uint8_t command, uint32_t number) {
    VYO_Status st = VYO_StatusOk;
    for (int attempt = 0; attempt < flashAttempts; ++attempt) {
        info(i, 10, static_cast<int32_t>(number), "VYOflashUpdate: transmit packet ");
        st = bringInStep(i);
        if (st == VYO_StatusOk) st = transmit(i, message, flashUdpTimeoutMs);
        if (st == VYO_StatusOk) {
            uint32_t length = 0;
            st = receiveControlResponse(i, command, nullptr, &length, flashUdpTimeoutMs);
            if (st != VYO_StatusOk) info(i, 10, st, "VYOflashUpdate: transmit packet receiveControlResponse: ");
        } else {
            info(i, 10, st, "VYOflashUpdate: transmit packet failed!");
        }
        if (st == VYO_StatusOk) break;
    }
    return st;
}

// The transfers hold controlMutex throughout and call back the progress
// while they hold it; their reports go out as they happen, not in one burst
// after the transfer. A failure is returned for the caller to report once the
// lock is released.
VYO_Status transferUdp(NetInstance& i, const VYO_FlashUpdateConfig& r, const FlashCommand& c,
                       VYO_ProgressCallback progress) {
    const uint32_t packetSize = std::min(r.dataLen, flashUdpPacketSize);
    const uint32_t imageCrc = calcCrc32(r.data, r.dataLen);
    ControlLock lock(i, ControlLock::Reports::asTheyHappen);
    callBack(progress, VYO_StatusOk, 0);
    uint32_t sent = 0;
    uint32_t number = 1;
    std::vector<uint8_t> message;
    do {
        const uint32_t n = std::min(packetSize, r.dataLen - sent);
        const FlashPacketFields fields{number, r.dataLen, imageCrc};
        ControlRequestFields req{.command = c.command, .subCommand = c.subCommand, .address = c.address,
                                .payload = {r.data + sent, n}, .lengthField = n, .crcEnabled = true,
                                .flash = &fields};
        VYO_Status st = buildRequest(i, req, message);
        if (st == VYO_StatusOk) st = sendPacket(i, message, c.command, number);
        if (st != VYO_StatusOk) return st;
        sent += n;
        if (progress != nullptr) {
            progress(VYO_StatusOk, transferPercentage(sent, r.dataLen));
            info(i, 9, static_cast<int32_t>(sent), "packet sent");
        }
        ++number;
        sleepMs(lifecyclePollMs);
    } while (sent < r.dataLen);
    return VYO_StatusOk;
}

VYO_Status transferTcp(NetInstance& i, const VYO_FlashUpdateConfig& r, const FlashCommand& c,
                       VYO_ProgressCallback progress) {
    std::vector<uint8_t> message;
    ControlRequestFields req{.command = c.command, .subCommand = c.subCommand, .address = c.address,
                            .payload = {r.data, r.dataLen}, .lengthField = r.dataLen, .crcEnabled = true};
    VYO_Status st = buildRequest(i, req, message);
    if (st != VYO_StatusOk) return st;
    ControlLock lock(i, ControlLock::Reports::asTheyHappen);
    st = bringInStep(i);
    if (st != VYO_StatusOk) return st;
    const std::size_t pieceSize = message.size() / 10;
    callBack(progress, VYO_StatusOk, 0);
    std::size_t sent = 0;
    while (sent < message.size()) {
        const std::size_t n = std::min(pieceSize, message.size() - sent);
        st = VYO_StatusOk;
        for (int attempt = 0; attempt < flashAttempts; ++attempt) {
            info(i, 10, static_cast<int32_t>(sent), "VYOflashUpdate: transmit packet ");
            const VYO_Status attemptStatus = transmit(i, std::span(message).subspan(sent, n), flashTcpPieceTimeoutMs);
            if (attemptStatus == VYO_StatusOk) {
                st = VYO_StatusOk;
                break;
            }
            info(i, 10, attemptStatus, "VYOflashUpdate: transmit packet failed!");
            if (st == VYO_StatusOk) st = attemptStatus; // the first failure says what went wrong
        }
        if (st != VYO_StatusOk) return st;
        sent += n;
        callBack(progress, VYO_StatusOk, transferPercentage(sent, message.size()));
        sleepMs(lifecyclePollMs);
    }
    std::vector<uint8_t>().swap(message);
    uint32_t length = 0;
    st = receiveControlResponse(i, c.command, nullptr, &length, flashTcpResponseTimeoutMs);
    if (st != VYO_StatusOk) info(i, 10, st, "VYOflashUpdate: transmit packet receiveControlResponse: ");
    return st;
}

// The loop has no limit of its own: it ends at a final status value or at the first register read
// that fails.
VYO_Status pollUpdateStatus(NetInstance& i, VYO_ProgressCallback progress) {
    for (;;) {
        sleepMs(flashStatusPollMs);
        uint32_t value = 0;
        const VYO_Status st = readRegister(i, regs::updateStatus, value);
        if (st != VYO_StatusOk) {
            callBack(progress, st, 0);
            return st;
        }
        const FlashStatusStep step = flashStatusStep(value);
        // Checked before the progress is used, since only values outside the table carry -1, which
        // would not fit the unsigned percentage.
        if (step.text == nullptr) continue;
        if (step.final && step.result != VYO_StatusOk) {
            // The event and the callback get the code, the caller gets the status: value 5 is
            // reported as -5005 and returned as VYO_StatusCommunicationError.
            const int32_t code = flashUpdateCode(value);
            report(i, 2, code, 0, step.text);
            callBack(progress, code, 0);
            return step.result;
        }
        info(i, 3, 0, step.text);
        // Runs on every poll, so a step that lasts several polls is reported again with the same
        // percentage.
        callBack(progress, VYO_StatusOk, static_cast<uint8_t>(step.progress));
        if (step.final) return VYO_StatusOk;
    }
}

} // namespace

FlashCommand flashCommandFor(const VYO_FlashUpdateConfig& r) {
    switch (r.target) {
    case 0: return {true, 11, 0, 0};
    case 1: return {true, 12, 0, 0};
    case 2:
        // Targets 2 and 5 share command 13 and differ in the subcommand. Target 5 uses 2, which
        // leaves 0 and 1 for the flashId here. Only command 13 takes an address.
        if (r.flashId > 1) return {};
        return {true, 13, static_cast<uint8_t>(r.flashId), r.address};
    case 4: return {true, 21, 0, 0};
    case 5: return {true, 13, 2, r.address};
    case 6: return {true, 31, 0, 0};
    case 7: return {true, 22, 0, 0};
    default: return {};
    }
}

FlashStatusStep flashStatusStep(uint32_t value) {
    static constexpr const char* tooLarge =
        "VYOflashUpdate(): max filesize exceeded / out of memory / buffer overrun / flash boundary exceeded";
    static constexpr const char* failed =
        "VYOflashUpdate(): idle / erasing failed / flashing failed / verifying failed / protocol violation";
    static constexpr const char* badFile = "VYOflashUpdate(): Missing fw identifier / wrong fw identifier / wrong "
                                           "packet nr / header version conflict / data_inconsistent";
    // A text marks a value as known, so every row needs one. Rows that are not final need a
    // progress too, above the 75 at which the transfer ends.
    switch (value) {
    case 1: return {"VYOflashUpdate(): Ok", 100, true, VYO_StatusOk};
    case 14: return {"VYOflashUpdate(): Update success", 100, true, VYO_StatusOk};
    case 7: return {"VYOflashUpdate(): File ok", 80};
    case 8: return {"VYOflashUpdate(): Erasing flash", 85};
    case 9: return {"VYOflashUpdate(): Flashing", 90};
    case 10: return {"VYOflashUpdate(): Verifying", 95};
    case 2: case 3: case 4: case 19: return {tooLarge, 0, true, VYO_StatusOutOfMemory};
    case 5: case 6: return {"VYOflashUpdate(): CRC error", 0, true, VYO_StatusCommunicationError};
    case 11: case 12: case 13: return {failed, 0, true, VYO_StatusFlashingFailed};
    case 15: case 16: case 17: case 18: case 20: return {badFile, 0, true, VYO_StatusInvalidFile};
    case 255: return {"VYOflashUpdate(): protocol violation", 0, true, VYO_StatusProtocolViolation};
    default: return {};
    }
}

uint8_t transferPercentage(uint64_t sent, uint64_t total) {
    // Empty images are refused before any transfer; no division by zero all the same.
    if (total == 0) return 75;
    // The product is formed in 64 bits; in 32 bits it would overflow for images beyond about 57
    // million bytes.
    return static_cast<uint8_t>(75 * sent / total);
}

VYO_Status flashUpdate(NetInstance& i, const VYO_FlashUpdateConfig& r, VYO_ProgressCallback progress) {
    // From a progress callback of this handle's own transfer.
    if (ControlLock::heldByThisThread(i)) {
        callBack(progress, VYO_StatusIllegalOperation, 0);
        return VYO_StatusIllegalOperation;
    }
    const FlashCommand c = flashCommandFor(r);
    if (!c.accepted) {
        // The event names what the camera writes, so a caller can show the choice.
        char text[120];
        if (r.target == 2) {
            std::snprintf(text, sizeof text, "VYOflashUpdate(): flash id %lu of target 2 is not one of 0, 1",
                          static_cast<unsigned long>(r.flashId));
        } else {
            std::snprintf(text, sizeof text, "VYOflashUpdate(): target %ld is not one of 0, 1, 2, 4, 5, 6, 7",
                          static_cast<long>(r.target));
        }
        report(i, 1, VYO_EventIdGenericError, 0, text);
    }
    if (!c.accepted || (r.data == nullptr && r.dataLen != 0)) {
        callBack(progress, VYO_StatusInvalidParameter, 0);
        return VYO_StatusInvalidParameter;
    }
    // An image of nothing writes nothing: refused before any traffic, so no
    // update reports success having written nothing.
    if (r.dataLen == 0) {
        report(i, 2, VYO_EventIdGenericError, 0, "VYOflashUpdate(): empty image, nothing sent");
        callBack(progress, VYO_StatusInvalidParameter, 0);
        return VYO_StatusInvalidParameter;
    }
    VYO_Status st;
    if (i.udpControlState.load() == ConnectionState::connected) {
        // The reply block of a flash packet holds at most 27 address bytes.
        if (i.udpControlIn.bytes.size() > replyAddressMaxFlash) {
            callBack(progress, VYO_StatusInvalidParameter, 0);
            return VYO_StatusInvalidParameter;
        }
        st = transferUdp(i, r, c, progress);
    } else if (i.tcpControlState.load() == ConnectionState::connected) {
        st = transferTcp(i, r, c, progress);
    } else {
        callBack(progress, VYO_StatusNotConnected, 0);
        report(i, 15, VYO_EventIdConnectionError, 0, "not connected");
        return VYO_StatusNotConnected;
    }
    if (st != VYO_StatusOk) {
        // After the control lock is released, like every other callback on failure.
        callBack(progress, st, 0);
        return st;
    }
    info(i, 3, 0, "VYOflashUpdate(): File transfer finished");
    return pollUpdateStatus(i, progress);
}

} // namespace vyo::net
