// Building control requests and checking responses, without sockets.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/byte_order.h"
#include "net/checksums.h"
#include "net/control_channel.h"
#include "net/control_message.h"
#include "sim/netcam/netcam_sim.h"

namespace {

using namespace vyo::net;

TEST(Checksums, PublishedCheckValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(calcCrc16(digits, 9), 0x31C3);
    EXPECT_EQ(calcCrc16(abc, 3), 0x9DD6);
    EXPECT_EQ(calcCrc32(digits, 9), 0xCBF43926u);
    EXPECT_EQ(calcCrc32(abc, 3), 0x352441C2u);
    // The overload with a leading checksum continues an earlier calculation: "1234" followed by
    // "56789" must give the same value as all nine digits at once.
    EXPECT_EQ(calcCrc32(calcCrc32(digits, 4), digits + 4, 5), 0xCBF43926u);
    // With length 0 the pointer is not read, and the result is the starting value 0.
    EXPECT_EQ(calcCrc16(nullptr, 0), 0);
}

TEST(Checksums, AgreeWithTheSimulatorsIndependentCodeOnLongInput) {
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(calcCrc16(bytes.data(), bytes.size()), vyo::sim::net::wire::crc16Xmodem(bytes.data(), bytes.size()));
    EXPECT_EQ(calcCrc32(bytes.data(), bytes.size()), vyo::sim::net::wire::crc32Ieee(bytes.data(), bytes.size()));
}

std::vector<uint8_t> build(const ControlRequestFields& request) {
    std::vector<uint8_t> m;
    EXPECT_EQ(buildControlMessage(request, m), VYO_StatusOk);
    return m;
}

TEST(BuildControlMessage, RequestWithoutPayloadIsExactly64BytesWithZeroChecksum) {
    ControlRequestFields request;
    request.command = command::readRegisters;
    request.address = 0x1234;
    request.lengthField = 6;
    request.crcEnabled = true;
    auto m = build(request);
    ASSERT_EQ(m.size(), 64u);
    const std::array<uint8_t, 16> head = {0xA1, 0xEC, 3, 3, 0, 0, 0x00, 0x00, 0, 0, 0, 6, 0x12, 0x34, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin()));
    EXPECT_EQ(vyo::loadBe32(&m[58]), 0u);
    EXPECT_EQ(vyo::loadBe16(&m[62]), calcCrc16(&m[2], 60));
    for (size_t i = 16; i < 58; ++i) EXPECT_EQ(m[i], 0) << i;
}

TEST(BuildControlMessage, NonPayloadCommandIgnoresAGivenPayload) {
    const uint8_t junk[3] = {1, 2, 3};
    ControlRequestFields request;
    request.command = command::keepAlive;
    request.payload = junk;
    EXPECT_EQ(build(request).size(), 64u);
}

TEST(BuildControlMessage, WriteRequestChecksumFollowsTheCrcSwitch) {
    const uint32_t values[] = {0x12345678, 0xABCD};
    std::vector<uint8_t> payload;
    encodeRegisterValues(values, payload);
    ASSERT_EQ(payload, (std::vector<uint8_t>{0x56, 0x78, 0xAB, 0xCD}));
    ControlRequestFields request;
    request.command = command::writeRegisters;
    request.address = 0x0005;
    request.payload = payload;
    request.lengthField = 4;

    request.crcEnabled = false;
    auto off = build(request);
    ASSERT_EQ(off.size(), 68u);
    EXPECT_EQ(vyo::loadBe16(&off[6]), 0x0001);
    EXPECT_EQ(vyo::loadBe32(&off[58]), 0u);

    request.crcEnabled = true;
    auto on = build(request);
    EXPECT_EQ(vyo::loadBe16(&on[6]), 0x0000);
    EXPECT_EQ(vyo::loadBe32(&on[58]), calcCrc32(payload.data(), payload.size()));
    EXPECT_EQ(vyo::loadBe16(&on[62]), calcCrc16(&on[2], 60)); // covers the payload checksum
    EXPECT_EQ(std::vector<uint8_t>(on.begin() + 64, on.end()), payload);
}

TEST(BuildControlMessage, ReplyBlockCarriesAddressPortAndFlashFields) {
    const uint8_t ip[4] = {10, 1, 2, 3};
    ReplyAddress reply{ip, 0xBEEF};
    FlashPacketFields flash{2, 2000, 0xCAFEBABE};
    const uint8_t image[5] = {9, 8, 7, 6, 5};
    ControlRequestFields request;
    request.command = 13;
    request.subCommand = 1;
    request.address = 0x00102030;
    request.payload = image;
    request.lengthField = 5;
    request.reply = &reply;
    request.flash = &flash;
    auto m = build(request);
    EXPECT_EQ(m[4], 1);
    EXPECT_EQ(vyo::loadBe16(&m[6]), 0x0000) << "flash packets always carry their checksum";
    EXPECT_EQ(vyo::loadBe32(&m[12]), 0x00102030u);
    EXPECT_EQ(m[16], 4);
    EXPECT_EQ(m[17], 10);
    EXPECT_EQ(m[20], 3);
    EXPECT_EQ(vyo::loadBe16(&m[21]), 0xBEEF);
    EXPECT_EQ(vyo::loadBe32(&m[23]), 2u);
    EXPECT_EQ(vyo::loadBe32(&m[27]), 2000u);
    EXPECT_EQ(vyo::loadBe32(&m[31]), 0xCAFEBABEu);
    EXPECT_EQ(m[35], 0);
    EXPECT_EQ(vyo::loadBe32(&m[58]), calcCrc32(image, 5));
}

TEST(BuildControlMessage, ReplyAddressMustFitTheBlock) {
    std::vector<uint8_t> ip39(39, 1), ip40(40, 1), ip28(28, 1);
    ControlRequestFields request;
    request.command = command::keepAlive;
    ReplyAddress reply{ip39, 7};
    request.reply = &reply;
    auto m = build(request);
    EXPECT_EQ(m[16], 0) << "IP version 0 for a length other than 4 or 16";
    EXPECT_EQ(vyo::loadBe16(&m[56]), 7);
    std::vector<uint8_t> out;
    reply.address = ip40;
    EXPECT_EQ(buildControlMessage(request, out), VYO_StatusInvalidParameter);
    request.command = 12;
    reply.address = ip28;
    EXPECT_EQ(buildControlMessage(request, out), VYO_StatusInvalidParameter);
}

// A well-formed response header, to be spoiled by the cases.
std::array<uint8_t, 64> response(uint8_t command, uint8_t status, uint32_t length) {
    std::array<uint8_t, 64> h{};
    h[0] = 0xA1;
    h[1] = 0xEC;
    h[2] = 3;
    h[3] = command;
    h[5] = status;
    vyo::storeBe32(&h[8], length);
    // The checksum is written last because it covers all the fields above. Cases that change a
    // covered byte afterwards make it wrong unless they calculate it again.
    vyo::storeBe16(&h[62], calcCrc16(&h[2], 60));
    return h;
}

TEST(CheckControlHeader, AcceptsAGoodHeaderAndHandsOutCommandAndLength) {
    auto h = response(3, 0, 8);
    HeaderCheck c = checkControlHeader(h);
    EXPECT_EQ(c.status, VYO_StatusOk);
    EXPECT_EQ(c.command, 3);
    EXPECT_EQ(c.payloadLength, 8u);
}

TEST(CheckControlHeader, RefusalsInOrder) {
    auto badPreamble = response(3, 0, 0);
    // The checksum starts at byte 2, so it is still right here and only the preamble can be the
    // cause.
    badPreamble[1] = 0xED;
    EXPECT_EQ(checkControlHeader(badPreamble).status, VYO_StatusProtocolViolation);

    auto badVersion = response(3, 0, 0);
    badVersion[2] = 2; // checksum now wrong too: the version is looked at first
    EXPECT_EQ(checkControlHeader(badVersion).status, VYO_StatusInvalidProtocolVersion);

    auto statusWithBadCrc = response(3, 16, 0);
    // Status 16 is reported although the checksum is wrong as well, so the camera's status is
    // looked at before the checksum.
    statusWithBadCrc[63] ^= 0x55;
    EXPECT_EQ(checkControlHeader(statusWithBadCrc).status, VYO_StatusIllegalOperation);

    auto badCrc = response(3, 0, 0);
    badCrc[63] ^= 1;
    EXPECT_EQ(checkControlHeader(badCrc).status, VYO_StatusProtocolViolation);

    auto ffff = response(3, 0, 0);
    ffff[62] = ffff[63] = 0xFF;
    EXPECT_EQ(checkControlHeader(ffff).status, VYO_StatusProtocolViolation);
}

TEST(CheckControlHeader, HeaderWhoseTrueChecksumIsFFFFIsRefused) {
    // Search the address field for a header whose correct checksum is 0xFFFF.
    auto h = response(3, 0, 0);
    bool found = false;
    // A match is bound to turn up: a 16-bit CRC takes each of its 65536 values as 16 neighbouring
    // bits run through all combinations, and the range covers more than that. The loop ends with
    // the matching address still in h.
    for (uint32_t a = 0; a <= 0xFFFFF && !found; ++a) {
        vyo::storeBe32(&h[12], a);
        found = calcCrc16(&h[2], 60) == 0xFFFF;
    }
    ASSERT_TRUE(found);
    vyo::storeBe16(&h[62], 0xFFFF);
    // The checksum is correct this time, so the refusal shows that 0xFFFF in this field is
    // rejected for its own sake.
    EXPECT_EQ(checkControlHeader(h).status, VYO_StatusProtocolViolation);
}

// UDP answers carry no request id: what they echo of the request is all
// that tells a late answer to another request from this request's own.
TEST(CheckUdpResponse, RegisterAnswerMustNameItsRegisterAndReadAnswerCarryWhatWasAsked) {
    const UdpAnswerExpectation read = expectedUdpAnswer({.command = 3, .address = 0x0244, .lengthField = 4});
    const UdpAnswerExpectation write = expectedUdpAnswer({.command = 4, .address = 0x0244, .lengthField = 4});
    const UdpAnswerExpectation keepAlive = expectedUdpAnswer({.command = command::keepAlive});
    struct Case {
        const char* what;
        const UdpAnswerExpectation& expected;
        uint8_t command;
        uint8_t status;
        uint16_t echoed;
        uint32_t length;
        VYO_Status result;
    } cases[] = {
        {"read answered", read, 3, 0, 0x0244, 4, VYO_StatusOk},
        {"register not echoed", read, 3, 0, 0, 4, VYO_StatusOk},
        {"read of another register", read, 3, 0, 0x0245, 4, VYO_StatusProtocolViolation},
        {"one register short", read, 3, 0, 0x0244, 2, VYO_StatusProtocolViolation},
        {"one register long", read, 3, 0, 0x0244, 6, VYO_StatusProtocolViolation},
        {"refusal of the read", read, 3, 17, 0x0245, 0, VYO_StatusInvalidAddress},
        {"write answered", write, 4, 0, 0x0244, 0, VYO_StatusOk},
        {"write of another register", write, 4, 0, 0x0245, 0, VYO_StatusProtocolViolation},
        {"keep-alive", keepAlive, command::keepAlive, 0, 0x0245, 0, VYO_StatusOk},
    };
    for (const Case& c : cases) {
        auto h = response(c.command, c.status, c.length);
        vyo::storeBe16(&h[12], c.echoed);
        vyo::storeBe16(&h[62], calcCrc16(&h[2], 60));
        std::vector<uint8_t> datagram(h.begin(), h.end());
        datagram.resize(datagram.size() + c.length, 0x11);
        const HeaderCheck check = checkUdpResponse(datagram, c.expected);
        EXPECT_EQ(check.status, c.result) << c.what;
        EXPECT_EQ(check.cameraStatus, c.status != 0) << c.what;
    }
}

TEST(MapCameraStatus, Table) {
    struct Case {
        uint8_t byte;
        VYO_Status status;
    } cases[] = {{0, VYO_StatusOk},
                 {15, VYO_StatusIllegalOperation},
                 {16, VYO_StatusIllegalOperation},
                 {17, VYO_StatusInvalidAddress},
                 {250, VYO_StatusProtocolViolation},
                 {255, VYO_StatusProtocolViolation},
                 {1, VYO_StatusUnmappedDeviceCode},
                 {18, VYO_StatusUnmappedDeviceCode},
                 {249, VYO_StatusUnmappedDeviceCode}};
    // The cast makes gtest print the byte as a number; a uint8_t would be printed as a character.
    for (auto c : cases) EXPECT_EQ(mapCameraStatus(c.byte), c.status) << int(c.byte);
}

TEST(KeepAliveDue, TruncatesAndWraps) {
    EXPECT_EQ(keepAliveDueAfter(1000, 2.0f), 3000u);
    // 0.0019 s is 1.9 ms, which is cut to 1 and not rounded to 2.
    EXPECT_EQ(keepAliveDueAfter(1000, 0.0019f), 1001u);
    // 256 ms are left before the counter wraps, so the remaining 744 of the 1000 give 0x2E8.
    EXPECT_EQ(keepAliveDueAfter(0xFFFFFF00u, 1.0f), 0x000002E8u);
    EXPECT_EQ(keepAliveDueAfter(1000, -1.0f), 0u);
    // A huge interval is limited to 2147483647 ms, the largest signed 32-bit value, before it is
    // added.
    EXPECT_EQ(keepAliveDueAfter(0, 1e30f), 2147483647u);
}

} // namespace
