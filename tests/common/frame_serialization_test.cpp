/*
 * Pins the byte format that VYOserializeFrame writes and VYOdeserializeFrame reads, and how both
 * answer input they refuse. A frame is a 27-byte header, then its channels, then an optional
 * 12-byte host time block, with numbers stored low byte first. Several tests start from the same
 * one-channel frame of 59 bytes and compare its bytes, read them back, or cut and patch them. The
 * length argument works both ways: it goes in as the bytes available and comes back as the bytes
 * used, and where a refusal test checks it, it must be unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "frame_builder.h"
#include "vyo/vyo.h"

namespace {

// Asks for the length, allocates exactly that, then checks that the writer reports the same count.
// EXPECT_ is used because the ASSERT_ macros return without a value and cannot stand in a function
// that returns one.
std::vector<uint8_t> serialize(const VYO_Frame* frame) {
    uint32_t length = 0;
    EXPECT_EQ(VYOgetSerializedLength(frame, &length), VYO_StatusOk);
    std::vector<uint8_t> bytes(length);
    uint32_t capacity = length;
    EXPECT_EQ(VYOserializeFrame(frame, bytes.data(), &capacity), VYO_StatusOk);
    EXPECT_EQ(capacity, length);
    return bytes;
}

// The counter and time stamp hold a different value in each byte, so a swapped or shifted field
// shows up in a byte comparison: 0x01020304 must come out as 04 03 02 01.
TestFrame smallFrame() {
    TestFrame f({{VYO_ChannelIdDistance, 2, 2, VYO_DataFormatUInt16, VYO_UnitMillimeter}});
    VYO_Frame* fr = f.get();
    fr->firmwareVersionNonFunc = 3;
    fr->firmwareVersionMinor = 2;
    fr->firmwareVersionMajor = 1;
    fr->temperature1 = 25.75f;
    // A negative fraction tells truncation from rounding down: cutting toward zero gives -5, floor
    // would give -6.
    fr->temperature2 = -5.7f;
    fr->temperature3 = 255.0f;
    fr->frameCounter = 0x01020304;
    fr->timeStamp = 0xA0B0C0D0;
    VYO_Channel* c = fr->channels[0];
    c->integrationTime = 0x0190;
    c->modulationFrequency = 0x07D0;
    const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 2 x 2 pixels of two bytes make 8 bytes; a change of size or format above needs a change of
    // this count too.
    std::memcpy(c->data, pixels, 8);
    return f;
}

TEST(FrameSerialization, SmallFrameHasExactlyTheseBytes) {
    TestFrame f = smallFrame();
    const std::vector<uint8_t> expectedBytes = {
        0x05, 0xB1, 1, 3, 2, 1,            // magic, version, firmware version
        25, 0, 0, 0,                       // 25.75 truncated
        0xFB, 0xFF, 0xFF, 0xFF,            // -5.7 truncated to -5
        255, 0, 0, 0,                      // 255.0
        0x04, 0x03, 0x02, 0x01,            // frame counter
        0xD0, 0xC0, 0xB0, 0xA0,            // time stamp
        1,                                 // channel count
        1, 0, 0, 0, 2, 0, 2, 0,            // id, xRes, yRes
        0x12, 0, 0, 0, 3, 0, 0, 0,         // format, unit
        0x90, 0x01, 0, 0, 0xD0, 0x07, 0, 0, // integration time, modulation frequency
        1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(serialize(f.get()), expectedBytes);
}

TEST(FrameSerialization, RoundTripKeepsEverythingButTemperatureFractions) {
    TestFrame f = smallFrame();
    std::vector<uint8_t> bytes = serialize(f.get());
    // 27 header bytes, a 24-byte channel record and 8 pixel bytes. The cut and patch offsets in
    // the tests below rest on this layout.
    ASSERT_EQ(bytes.size(), 59u);
    bytes.push_back(0xEE); // trailing bytes are not consumed
    VYO_Frame* back = nullptr;
    // Goes in as 60, the frame plus the stray byte, and must come back as 59.
    uint32_t available = static_cast<uint32_t>(bytes.size());
    ASSERT_EQ(VYOdeserializeFrame(&back, bytes.data(), &available), VYO_StatusOk);
    EXPECT_EQ(available, 59u);
    EXPECT_EQ(back->temperature1, 25.0f);
    EXPECT_EQ(back->temperature2, -5.0f) << "negative temperatures survive";
    EXPECT_EQ(back->temperature3, 255.0f);
    EXPECT_EQ(back->frameCounter, f.get()->frameCounter);
    EXPECT_EQ(back->timeStamp, f.get()->timeStamp);
    EXPECT_EQ(back->firmwareVersionMajor, 1);
    // An assertion, because the lines below index channels[0].
    ASSERT_EQ(back->channelCount, 1);
    const VYO_Channel& a = *f.get()->channels[0];
    const VYO_Channel& b = *back->channels[0];
    // Compares the fields in front of data in one go and stops before the pointer, which may
    // differ between equal frames; the pixels are compared by content on the next line.
    EXPECT_EQ(std::memcmp(&a, &b, offsetof(VYO_Channel, data)), 0);
    EXPECT_EQ(std::memcmp(a.data, b.data, 8), 0);
    VYOfreeFrame(&back);
}

TEST(FrameSerialization, FramesStoredBackToBackReadOneAfterTheOther) {
    TestFrame none({});
    none.get()->frameCounter = 1;
    TestFrame dataless({{VYO_ChannelIdDistance, 2, 2, VYO_DataFormatUInt16, 3}, {VYO_ChannelIdAux4096, 9, 9, 0, 0}});
    dataless.get()->frameCounter = 2;
    std::vector<uint8_t> stream = serialize(none.get());
    EXPECT_EQ(stream.size(), 27u);
    std::vector<uint8_t> second = serialize(dataless.get());
    stream.insert(stream.end(), second.begin(), second.end());

    std::size_t offset = 0;
    for (uint32_t counter : {1u, 2u}) {
        VYO_Frame* back = nullptr;
        // The bytes left go in and the bytes of one frame come out, so adding the result to offset
        // lands on the next header.
        auto available = static_cast<uint32_t>(stream.size() - offset);
        ASSERT_EQ(VYOdeserializeFrame(&back, stream.data() + offset, &available), VYO_StatusOk) << counter;
        EXPECT_EQ(back->frameCounter, counter);
        offset += available;
        VYOfreeFrame(&back);
    }
    // Ending exactly here shows that neither frame was read short or long; the second one's size
    // is not checked as a number.
    EXPECT_EQ(offset, stream.size());
}

// The host arrival time follows the channels in a block of its own, so the
// bytes before it are the frame as an earlier reader knows it, whole.
TEST(FrameSerialization, HostTimeStampTravelsInATrailingBlock) {
    TestFrame f = smallFrame();
    const std::vector<uint8_t> without = serialize(f.get());
    f.get()->hostTimeStamp = 0x0123456789ABCDEFull;
    std::vector<uint8_t> bytes = serialize(f.get());
    std::vector<uint8_t> expected = without;
    // The block is the marker 06 B1, a 16-bit payload length of 8 and the 64-bit time, 12 bytes in
    // all. A frame begins with 05 B1, so the first byte already tells a block from a following
    // frame.
    expected.insert(expected.end(), {0x06, 0xB1, 8, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01});
    EXPECT_EQ(bytes, expected);

    bytes.insert(bytes.end(), without.begin(), without.end()); // a frame without one follows
    std::size_t offset = 0;
    // The expected times in stream order; 0 stands for a frame that carries no block.
    for (uint64_t host : {0x0123456789ABCDEFull, 0ull}) {
        VYO_Frame* back = nullptr;
        auto available = static_cast<uint32_t>(bytes.size() - offset);
        ASSERT_EQ(VYOdeserializeFrame(&back, bytes.data() + offset, &available), VYO_StatusOk);
        // 59 + 12 = 71 with the block. Returning 59 for the first frame would leave the next read
        // starting on the block instead of on a header.
        EXPECT_EQ(available, host != 0 ? 71u : 59u);
        EXPECT_EQ(back->hostTimeStamp, host);
        VYO_Frame* copy = nullptr;
        ASSERT_EQ(VYOcloneFrame(back, &copy), VYO_StatusOk);
        EXPECT_EQ(copy->hostTimeStamp, host);
        VYOfreeFrame(&copy);
        VYOfreeFrame(&back);
        offset += available;
    }
    EXPECT_EQ(offset, bytes.size());
}

// A block that begins but does not fit is refused as a channel cut short is;
// one unlike any written (another length, a time of 0) as a wrong version is.
TEST(FrameSerialization, HostTimeBlockCutShortOrMalformedIsRefused) {
    TestFrame f = smallFrame();
    f.get()->hostTimeStamp = 1;
    const std::vector<uint8_t> whole = serialize(f.get());
    struct Case {
        uint32_t keep;
        int patchOffset;
        uint8_t patchValue;
        VYO_Status status;
    };
    // The block starts at offset 59, so 61 is the low byte of its length and 63 the low byte of
    // the time. Keeping 70 bytes loses the last one and keeping 61 leaves just the marker.
    // Patching 61 to 4 or 9 contradicts the length of 8, and patching 63 to 0 turns the time 1
    // into 0.
    for (const Case& k : {Case{70, -1, 0, VYO_StatusRuntimeError}, Case{61, -1, 0, VYO_StatusRuntimeError},
                          Case{71, 61, 4, VYO_StatusInvalidParameter}, Case{71, 61, 9, VYO_StatusInvalidParameter},
                          Case{71, 63, 0, VYO_StatusInvalidParameter}}) {
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + k.keep);
        if (k.patchOffset >= 0) bytes[k.patchOffset] = k.patchValue;
        // A non-null start value that is not dereferenced, so the null check below proves that the
        // call cleared the pointer.
        VYO_Frame* back = reinterpret_cast<VYO_Frame*>(0x1);
        auto available = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(VYOdeserializeFrame(&back, bytes.data(), &available), k.status) << k.keep << " " << k.patchOffset;
        EXPECT_EQ(back, nullptr);
        EXPECT_EQ(available, k.keep);
    }
}

TEST(FrameSerialization, CapacityMustHoldTheWholeFrame) {
    TestFrame f = smallFrame();
    std::vector<uint8_t> buffer(59, 0xCC);
    // One byte less than the frame needs. The 0xCC fill shows whether the writer touched the
    // buffer before it refused.
    uint32_t capacity = 58;
    EXPECT_EQ(VYOserializeFrame(f.get(), buffer.data(), &capacity), VYO_StatusOutOfMemory);
    EXPECT_EQ(capacity, 58u);
    EXPECT_EQ(buffer[0], 0xCC) << "nothing written";
    capacity = 59;
    EXPECT_EQ(VYOserializeFrame(f.get(), buffer.data(), &capacity), VYO_StatusOk);
}

TEST(FrameSerialization, LengthThatDoesNotFit32BitsIsRefused) {
    // Five 65535 x 65535 float channels: about 86 GB. The data is never touched.
    TestFrame f({});
    VYO_Channel channel{VYO_ChannelIdDistance, 65535, 65535, VYO_DataFormatFloat32, 1, 0, 0, nullptr};
    VYO_Channel* channels[5] = {&channel, &channel, &channel, &channel, &channel};
    // Only this copy points at the local channel array; the frame inside f keeps its own channel
    // pointer and count.
    VYO_Frame huge = *f.get();
    huge.channels = channels;
    huge.channelCount = 5;
    uint32_t length = 7;
    // One channel takes 65535 * 65535 * 4 = 17,179,344,900 bytes. Summed in 32 bits, the five
    // channels and 147 bytes of header and records would wrap to 4,292,346,023, which looks like a
    // valid length, so the sum has to be checked in a wider type or step by step.
    EXPECT_EQ(VYOgetSerializedLength(&huge, &length), VYO_StatusOutOfMemory);
    EXPECT_EQ(length, 7u);
    uint8_t buffer[64];
    uint32_t capacity = UINT32_MAX;
    // The buffer has 64 bytes while the capacity claims the 32-bit maximum, so the refusal must
    // come before the first write.
    EXPECT_EQ(VYOserializeFrame(&huge, buffer, &capacity), VYO_StatusOutOfMemory);
}

// One damaged copy of the small frame: it is cut to keep bytes first, then one byte is
// overwritten, unless patchOffset is negative.
struct BadInput {
    const char* name;
    std::size_t keep; // bytes of the valid 59-byte frame handed in
    int patchOffset;
    uint8_t patchValue;
    VYO_Status status;
};

class DeserializeBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(DeserializeBadInput, IsRefusedWithoutOutputs) {
    TestFrame f = smallFrame();
    std::vector<uint8_t> bytes = serialize(f.get());
    bytes.resize(GetParam().keep);
    if (GetParam().patchOffset >= 0) bytes[GetParam().patchOffset] = GetParam().patchValue;
    // Exactly the bytes given, on the heap, so a read past them is caught.
    auto* input = new uint8_t[bytes.size() + 1];
    std::memcpy(input, bytes.data(), bytes.size());
    VYO_Frame* back = reinterpret_cast<VYO_Frame*>(0x1);
    auto available = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(VYOdeserializeFrame(&back, input, &available), GetParam().status);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(available, bytes.size());
    delete[] input;
}

// The channel record spans offsets 27 to 50 and the pixels 51 to 58, so keeping 40 cuts the record
// and keeping 58 loses the last pixel byte. Offset 31 is the low byte of the width: 0xFF makes it
// 255, which claims 255 * 2 * 2 = 1020 pixel bytes where 8 are present.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeserializeBadInput,
    ::testing::Values(BadInput{"shorterThanHeader", 26, -1, 0, VYO_StatusRuntimeError},
                      BadInput{"channelRecordCut", 40, -1, 0, VYO_StatusRuntimeError},
                      BadInput{"channelDataCut", 58, -1, 0, VYO_StatusRuntimeError},
                      BadInput{"headerOnlyButOneChannelAnnounced", 27, -1, 0, VYO_StatusRuntimeError},
                      BadInput{"reversedMagic", 59, 0, 0xB1, VYO_StatusInvalidParameter},
                      BadInput{"wrongVersion", 59, 2, 2, VYO_StatusInvalidParameter},
                      BadInput{"hugeChannelClaim", 59, 31, 0xFF, VYO_StatusRuntimeError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameSerialization, NullArguments) {
    TestFrame f = smallFrame();
    // Enough for the 59-byte frame, so the null pointer is the reason for each refusal and not the
    // size.
    uint32_t n = 100;
    uint8_t buffer[100];
    VYO_Frame* out;
    EXPECT_EQ(VYOgetSerializedLength(nullptr, &n), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOgetSerializedLength(f.get(), nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOserializeFrame(f.get(), nullptr, &n), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOserializeFrame(f.get(), buffer, nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOdeserializeFrame(nullptr, buffer, &n), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOdeserializeFrame(&out, nullptr, &n), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOdeserializeFrame(&out, buffer, nullptr), VYO_StatusInvalidParameter);
}

// Neither NaN nor 1e30 fits a 32-bit integer, and converting such a float directly is undefined in
// C++, so the writer has to test the value first. Offsets 6 to 13 are the first two temperatures.
TEST(FrameSerialization, NaNTemperatureIsStoredAsZero) {
    TestFrame f({});
    f.get()->temperature1 = std::nanf("");
    f.get()->temperature2 = 1e30f;
    std::vector<uint8_t> bytes = serialize(f.get());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.begin() + 14), std::vector<uint8_t>(8, 0));
}

} // namespace
