// The camera's coding of control messages. Independent of the library's code
// on purpose; the checksums are checked against their published check values
// in the simulator's own tests.
#include <zlib.h>

#include <array>

#include "netcam_sim.h"

namespace vyo::sim::net::wire {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before shifting, since a byte of 0x80 or more moved up by 24 would not fit
// a signed int.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool isFlashCommand(uint8_t command) {
    return command == 11 || command == 12 || command == 13 || command == 21 || command == 22 || command == 31;
}

} // namespace

// Bitwise, most significant bit first: slower than a table, but a different
// construction from the library's, which is the point.
uint16_t crc16Xmodem(const uint8_t* data, size_t length) {
    // The register starts at 0 and the result is not inverted. A single byte 0x01 enters as
    // 0x0100, reaches 0x8000 after seven shifts, and the eighth pushes the bit out and leaves
    // 0x1021.
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1));
    }
    return crc;
}

uint32_t crc32Ieee(const uint8_t* data, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        // zlib takes the length as uInt, which can be narrower than size_t, so long data goes in
        // pieces of at most 1 GiB with the running value carried on.
        uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = crc32(crc, data, piece);
        data += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

bool carriesPayload(uint8_t command) { return command == 4 || isFlashCommand(command); }

// Records what arrived rather than rejecting it: bad preambles and checksums become flags for the
// caller to judge. Data shorter than a header leaves only the transport, raw bytes and arrival
// time set.
ControlRequest decodeRequest(const uint8_t* data, size_t size, ControlRequest::Transport transport) {
    ControlRequest r;
    r.transport = transport;
    r.raw.assign(data, data + size);
    r.receivedAt = std::chrono::steady_clock::now();
    if (size < headerSize) return r;
    r.preambleOk = data[0] == 0xA1 && data[1] == 0xEC;
    r.protocolVersion = data[2];
    r.command = data[3];
    r.subCommand = data[4];
    r.status = data[5];
    r.flags = be16(data + 6);
    r.length = be32(data + 8);
    r.address = be32(data + 12);
    r.replyIpVersion = data[16];
    // The address length moves the fields behind it: the port sits at offset 21 for IPv4 and at 33
    // for IPv6. An unknown version counts as no address, putting the port at 17.
    size_t addrLen = r.replyIpVersion == 4 ? 4 : r.replyIpVersion == 6 ? 16 : 0;
    r.replyAddress.assign(data + 17, data + 17 + addrLen);
    r.replyPort = be16(data + 17 + addrLen);
    // The three flash fields must end before the payload checksum at 58. With IPv6, the longest
    // case, they end at 47.
    if (isFlashCommand(r.command) && 19 + addrLen + 12 <= 58) {
        r.packetNumber = be32(data + 19 + addrLen);
        r.totalLength = be32(data + 23 + addrLen);
        r.imageCrc = be32(data + 27 + addrLen);
    }
    r.payloadChecksum = be32(data + 58);
    r.headerChecksum = be16(data + 62);
    // Covers offsets 2 to 61, leaving out the preamble and the checksum itself.
    r.headerChecksumOk = crc16Xmodem(data + 2, 60) == r.headerChecksum;
    // Takes the bytes that really came, not the number in the length field, so a mismatch between
    // the two stays visible.
    r.payload.assign(data + headerSize, data + size);
    r.payloadChecksumOk = (r.flags & 1) != 0 || !carriesPayload(r.command) ||
                          crc32Ieee(r.payload.data(), r.payload.size()) == r.payloadChecksum;
    return r;
}

// Must run again after any change to offsets 2 to 61. Clearing byte 57 first makes the result
// independent of an earlier sealing.
void resealHeader(std::vector<uint8_t>& m) {
    m[57] = 0;
    uint16_t crc = crc16Xmodem(m.data() + 2, 60);
    // The library refuses a header checksum of 0xFFFF; byte 57 lies in the
    // reply block, which no response uses, so it can steer clear of it.
    if (crc == 0xFFFF) {
        m[57] = 1;
        // This CRC always changes when one bit of the input does, so the second result cannot be
        // 0xFFFF again.
        crc = crc16Xmodem(m.data() + 2, 60);
    }
    put16(m.data() + 62, crc);
}

std::vector<uint8_t> encodeResponse(uint8_t command, uint8_t subCommand, uint8_t status, uint32_t address,
                                    const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(headerSize + payload.size(), 0);
    m[0] = 0xA1;
    m[1] = 0xEC;
    m[2] = 3;
    m[3] = command;
    m[4] = subCommand;
    m[5] = status;
    put16(m.data() + 6, 0);
    put32(m.data() + 8, static_cast<uint32_t>(payload.size()));
    put32(m.data() + 12, address);
    std::copy(payload.begin(), payload.end(), m.begin() + headerSize);
    put32(m.data() + 58, payload.empty() ? 0 : crc32Ieee(payload.data(), payload.size()));
    // Sealing comes last because the header checksum also covers the length, address and payload
    // checksum written above.
    resealHeader(m);
    return m;
}

} // namespace vyo::sim::net::wire
