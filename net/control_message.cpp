#include "control_message.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "checksums.h"
#include "net_instance.h"

namespace vyo::net {

namespace {
constexpr uint8_t preamble0 = 0xA1;
constexpr uint8_t preamble1 = 0xEC;
constexpr uint8_t protocolVersion = 3;
constexpr uint16_t flagNoPayloadChecksum = 0x0001;
} // namespace

// These are the codes flashCommandFor hands out. A new one must be added here too, or
// carriesPayload would drop its payload and the message would go out as a bare header.
bool isFlashCommand(uint8_t c) { return c == 11 || c == 12 || c == 13 || c == 21 || c == 22 || c == 31; }

bool carriesPayload(uint8_t c) { return c == command::writeRegisters || isFlashCommand(c); }

VYO_Status buildControlMessage(const ControlRequestFields& req, std::vector<uint8_t>& out) {
    const bool flash = isFlashCommand(req.command);
    if (req.reply != nullptr && req.reply->address.size() > (flash ? replyAddressMaxFlash : replyAddressMax))
        return VYO_StatusInvalidParameter;
    const std::size_t n = carriesPayload(req.command) ? req.payload.size() : 0;
    out.assign(controlHeaderSize + n, 0);
    uint8_t* m = out.data();
    m[0] = preamble0;
    m[1] = preamble1;
    m[2] = protocolVersion;
    m[3] = req.command;
    m[4] = req.subCommand;
    const bool checksum = flash || req.crcEnabled;
    storeBe16(m + 6, checksum ? 0 : flagNoPayloadChecksum);
    storeBe32(m + 8, req.lengthField);
    if (req.command == command::readRegisters || req.command == command::writeRegisters)
        storeBe16(m + 12, static_cast<uint16_t>(req.address));
    else if (req.command == 13)
        storeBe32(m + 12, req.address);
    if (req.reply != nullptr) {
        const std::size_t l = req.reply->address.size();
        m[16] = ipVersionForLength(l);
        std::copy(req.reply->address.begin(), req.reply->address.end(), m + 17);
        storeBe16(m + 17 + l, req.reply->port);
        if (flash && req.flash != nullptr) {
            storeBe32(m + 19 + l, req.flash->packetNumber);
            storeBe32(m + 23 + l, req.flash->totalLength);
            storeBe32(m + 27 + l, req.flash->imageCrc);
        }
    }
    if (n != 0) std::memcpy(m + controlHeaderSize, req.payload.data(), n);
    if (checksum && n != 0) storeBe32(m + 58, calcCrc32(m + controlHeaderSize, n));
    storeBe16(m + 62, calcCrc16(m + 2, 60)); // last: it covers the payload checksum
    return VYO_StatusOk;
}

void encodeRegisterValues(std::span<const uint32_t> values, std::vector<uint8_t>& out) {
    out.resize(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) storeBe16(out.data() + 2 * i, static_cast<uint16_t>(values[i]));
}

HeaderCheck checkControlHeader(std::span<const uint8_t, controlHeaderSize> h) {
    HeaderCheck r;
    if (h[0] != preamble0 || h[1] != preamble1) {
        r.status = VYO_StatusProtocolViolation;
        return r;
    }
    if (h[2] != protocolVersion) {
        r.status = VYO_StatusInvalidProtocolVersion;
        return r;
    }
    r.command = h[3];
    if (h[5] != 0) {
        r.status = mapCameraStatus(h[5]);
        r.cameraStatus = true;
        return r;
    }
    r.payloadLength = loadBe32(h.data() + 8);
    const uint16_t expected = loadBe16(h.data() + 62);
    if (expected == 0xFFFF || calcCrc16(h.data() + 2, 60) != expected) r.status = VYO_StatusProtocolViolation;
    return r;
}

UdpAnswerExpectation expectedUdpAnswer(const ControlRequestFields& req) {
    UdpAnswerExpectation e{req.command};
    if (req.command == command::readRegisters || req.command == command::writeRegisters)
        e.registerAddress = static_cast<uint16_t>(req.address);
    if (req.command == command::readRegisters) e.payloadLength = req.lengthField;
    return e;
}

HeaderCheck checkUdpResponse(std::span<const uint8_t> datagram, const UdpAnswerExpectation& expected) {
    HeaderCheck r;
    if (datagram.size() < controlHeaderSize || datagram.size() > udpControlDatagramMax) {
        r.status = VYO_StatusProtocolViolation;
        return r;
    }
    r = checkControlHeader(datagram.first<controlHeaderSize>());
    if (r.status != VYO_StatusOk) return r;
    const uint16_t echoed = loadBe16(datagram.data() + 12);
    const bool otherRegister = expected.registerAddress && echoed != 0 && echoed != *expected.registerAddress;
    const bool otherLength = expected.payloadLength && r.payloadLength != *expected.payloadLength;
    if (r.command != expected.command || datagram.size() != controlHeaderSize + uint64_t{r.payloadLength} ||
        otherRegister || otherLength)
        r.status = VYO_StatusProtocolViolation;
    return r;
}

TcpHeaderVerdict checkTcpResponseHeader(std::span<const uint8_t, controlHeaderSize> header, uint8_t expectedCommand) {
    TcpHeaderVerdict v{checkControlHeader(header)};
    if (v.check.status != VYO_StatusOk) return v;
    if (v.check.command != expectedCommand) {
        v.check.status = VYO_StatusProtocolViolation;
    } else if (v.check.payloadLength > maxResponsePayload) {
        v.check.status = VYO_StatusProtocolViolation;
        v.resynchronise = true;
    }
    return v;
}

VYO_Status mapCameraStatus(uint8_t status) {
    if (status == 0) return VYO_StatusOk;
    if (status == 15 || status == 16) return VYO_StatusIllegalOperation;
    if (status == 17) return VYO_StatusInvalidAddress;
    // Covers 250 to 255; the values left over, 1 to 14 and 18 to 249, share the last status.
    if (status >= 250) return VYO_StatusProtocolViolation;
    return VYO_StatusUnmappedDeviceCode;
}

} // namespace vyo::net
