// Control responses from the camera, over both channels, through the checks
// the receipt applies. A response is taken only when its header is sound, its
// command is the one expected and, over UDP, the datagram as the receive
// buffer holds it is exactly header plus the length it announces; over TCP a
// payload length beyond what the stream can follow asks for a fresh channel.
//
// Over UDP a register answer must also name the register asked for (or 0)
// and a read answer carry exactly the bytes asked for.
//
// Input: [channel and options][expected command][the camera's bytes].
// Option bit 0 picks TCP; bit 1 seals the header with its correct checksum,
// as a camera would; bit 2 expects the answer to a read of two registers
// from 0x0244.
#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "net/checksums.h"
#include "net/control_message.h"
#include "fuzz_checks.h"

using namespace vyo::net;

namespace {

void checkHeaderVerdict(std::span<const uint8_t> bytes, const HeaderCheck& check) {
    if (check.status != VYO_StatusOk) return;
    FUZZ_CHECK(bytes[0] == 0xA1 && bytes[1] == 0xEC && bytes[2] == 3 && bytes[5] == 0);
    const uint16_t crc = vyo::loadBe16(bytes.data() + 62);
    FUZZ_CHECK(crc != 0xFFFF && crc == calcCrc16(bytes.data() + 2, 60));
    FUZZ_CHECK(check.payloadLength == vyo::loadBe32(bytes.data() + 8));
    FUZZ_CHECK(check.command == bytes[3]);
}

// The datagram reaches the check as the receive buffer holds it: a longer
// one arrives cut to the buffer and must not pass as a shorter response.
void overUdp(std::span<const uint8_t> sent, const UdpAnswerExpectation& expected) {
    const std::span<const uint8_t> received = sent.first(std::min(sent.size(), udpControlReceiveBuffer));
    const HeaderCheck check = checkUdpResponse(received, expected);
    if (check.status != VYO_StatusOk) return;
    FUZZ_CHECK(sent.size() == controlHeaderSize + std::size_t{check.payloadLength});
    FUZZ_CHECK(sent.size() <= udpControlDatagramMax);
    checkHeaderVerdict(sent, checkControlHeader(sent.first<controlHeaderSize>()));
    FUZZ_CHECK(sent[3] == expected.command);
    if (expected.payloadLength) FUZZ_CHECK(check.payloadLength == *expected.payloadLength);
    const uint16_t echoed = vyo::loadBe16(sent.data() + 12);
    if (expected.registerAddress) FUZZ_CHECK(echoed == 0 || echoed == *expected.registerAddress);
}

void overTcp(std::span<const uint8_t> sent, uint8_t expected) {
    const TcpHeaderVerdict v = checkTcpResponseHeader(sent.first<controlHeaderSize>(), expected);
    const HeaderCheck plain = checkControlHeader(sent.first<controlHeaderSize>());
    // Only a sound header of the expected command can ask for a fresh stream.
    if (v.resynchronise)
        FUZZ_CHECK(plain.status == VYO_StatusOk && sent[3] == expected && plain.payloadLength > maxResponsePayload);
    if (v.check.status != VYO_StatusOk) return;
    FUZZ_CHECK(!v.resynchronise);
    checkHeaderVerdict(sent, v.check);
    FUZZ_CHECK(sent[3] == expected);
    FUZZ_CHECK(v.check.payloadLength <= maxResponsePayload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const uint8_t expected = data[1];
    vyo::fuzz::ExactCopy response(data + 2, size - 2);
    uint8_t* r = response.data();
    if (response.size() >= controlHeaderSize) {
        if ((options & 2) != 0) vyo::storeBe16(r + 62, calcCrc16(r + 2, 60));
        checkHeaderVerdict(response.span(), checkControlHeader(response.span().first<controlHeaderSize>()));
    }
    UdpAnswerExpectation udpExpected{expected};
    if ((options & 4) != 0) udpExpected = expectedUdpAnswer({.command = 3, .address = 0x0244, .lengthField = 4});
    if ((options & 1) == 0) overUdp(response.span(), udpExpected);
    else if (response.size() >= controlHeaderSize) overTcp(response.span(), expected);
    return 0;
}
