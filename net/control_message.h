// Control messages: a 64-byte big-endian header and an optional payload.
// Building and checking are free of sockets so they are tested and fuzzed
// on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyo/vyo.h"

namespace vyo::net {

inline constexpr std::size_t controlHeaderSize = 64;
inline constexpr std::size_t udpControlDatagramMax = 1500;
// One byte more than the largest response, so an oversize datagram shows as
// too long instead of being cut to a size that may fit.
inline constexpr std::size_t udpControlReceiveBuffer = udpControlDatagramMax + 1;
// Largest response payload taken: a read of every register. Anything larger
// is a broken header, not data.
inline constexpr uint32_t maxResponsePayload = 2u * 65536u;
// The reply block spans bytes 16 to 57: version byte, address, port (and the
// three flash-packet fields).
inline constexpr std::size_t replyAddressMax = 39;
inline constexpr std::size_t replyAddressMaxFlash = 27;

namespace command {
inline constexpr uint8_t readRegisters = 3;
inline constexpr uint8_t writeRegisters = 4;
inline constexpr uint8_t reset = 7;
inline constexpr uint8_t keepAlive = 254;
} // namespace command

bool isFlashCommand(uint8_t command);
bool carriesPayload(uint8_t command);

// Where the camera sends its answer; written only while UDP control is the
// connected channel.
struct ReplyAddress {
    std::span<const uint8_t> address;
    uint16_t port = 0;
};

// The three fields of a flash packet over UDP.
struct FlashPacketFields {
    uint32_t packetNumber = 0;
    uint32_t totalLength = 0;
    uint32_t imageCrc = 0;
};

struct ControlRequestFields {
    uint8_t command = 0;
    uint8_t subCommand = 0;
    uint32_t address = 0;              // register number (3, 4) or flash address (13)
    std::span<const uint8_t> payload;  // sent only by the payload-bearing commands
    uint32_t lengthField = 0;          // the length field; for payload commands the payload size
    bool crcEnabled = false;           // payload checksum (always for flash commands)
    const ReplyAddress* reply = nullptr;
    const FlashPacketFields* flash = nullptr;
};

// Fills out with the complete message. VYO_StatusInvalidParameter when the
// reply address does not fit the reply block.
VYO_Status buildControlMessage(const ControlRequestFields& req, std::vector<uint8_t>& out);

// Register values as a write payload: the low 16 bits of each, big-endian.
void encodeRegisterValues(std::span<const uint32_t> values, std::vector<uint8_t>& out);

struct HeaderCheck {
    VYO_Status status = VYO_StatusOk;
    uint8_t command = 0;
    uint32_t payloadLength = 0;
    bool cameraStatus = false; // status is the camera's own result byte, mapped
};

// Checks a received response header (exactly 64 bytes).
HeaderCheck checkControlHeader(std::span<const uint8_t, controlHeaderSize> header);

// What a UDP answer must show besides its command. Answers carry no request
// id, so only what an answer echoes of its request tells a late answer to an
// earlier request from the answer to this one.
struct UdpAnswerExpectation {
    uint8_t command = 0;
    // Register commands: the first register. An answer naming another one in
    // bytes 12-13 is refused; 0 there is taken as not echoed.
    std::optional<uint16_t> registerAddress;
    // Register reads: exactly the bytes asked for.
    std::optional<uint32_t> payloadLength;
};

// What the answer to this request must show.
UdpAnswerExpectation expectedUdpAnswer(const ControlRequestFields& req);

// A UDP response as received (at most udpControlReceiveBuffer bytes): one
// datagram holds all of it, so its size must be the header plus the payload
// length the header announces, and it must be what was expected.
HeaderCheck checkUdpResponse(std::span<const uint8_t> datagram, const UdpAnswerExpectation& expected);

// A TCP response header; resynchronise is set when the stream cannot be
// followed past it (a payload length beyond maxResponsePayload), so the
// channel must be reopened.
struct TcpHeaderVerdict {
    HeaderCheck check;
    bool resynchronise = false;
};
TcpHeaderVerdict checkTcpResponseHeader(std::span<const uint8_t, controlHeaderSize> header, uint8_t expectedCommand);

// The camera's result byte as a VYO_Status.
VYO_Status mapCameraStatus(uint8_t status);

} // namespace vyo::net
