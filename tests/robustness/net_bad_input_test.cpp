// Bad input at every exported function of VyoNet that takes outside values:
// null pointers in each position, handle 0, out-of-range modes, counts and
// values, buffers of size 0 and one byte short, huge sizes. Each call returns
// its documented status, leaves the caller's outputs alone and leaves the
// open handle working. A closed or never-issued handle is refused without
// the library reading what it points to (AddressSanitizer watches).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bad_calls.h"
#include "tests/net_data/stream_fixture.h"

namespace {

using vyo::test::StreamRig;

using namespace vyo::test::badinput;

// A frame of one 2 x 2 channel of format 0x12: 59 bytes serialized.
struct SmallFrame {
    // Eight bytes are exactly 2 x 2 pixels of 2 bytes each, the size that the channel below
    // announces.
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    VYO_Channel channel{VYO_ChannelIdDistance, 2, 2, VYO_DataFormatUInt16, VYO_UnitMillimeter, 0, 0, data};
    // The members point at each other: frame to channels, channels to channel, channel to data. A
    // copied SmallFrame would still point into the one it was copied from, so each call builds its
    // own local one.
    VYO_Channel* channels[1] = {&channel};
    VYO_Frame frame{};
    SmallFrame() {
        frame.channels = channels;
        frame.channelCount = 1;
    }
};

// The calls are only stored here and run later, one per test. An entry without a fourth member is
// checked by outputsUntouched, which looks at u32[0], u32[1], f, text and bytes, but not at
// u32[2], u32[3], frame or info. So entries use u32[2] to carry a length or count out to their own
// check, and entries that care about frame must test it themselves.
const std::vector<BadCall> badCalls = withSharedCalls({
    // Serialization.
    {"SerializedLengthNullFrame", [](Ctx& c) { return VYOgetSerializedLength(nullptr, c.u32); }, VYO_StatusInvalidParameter},
    {"SerializedLengthNullOut",
     [](Ctx&) {
         SmallFrame f;
         return VYOgetSerializedLength(&f.frame, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"SerializeNullBuffer",
     [](Ctx&) {
         SmallFrame f;
         // Larger than the 59 bytes needed, so the size cannot be the reason for the refusal.
         uint32_t len = 64;
         return VYOserializeFrame(&f.frame, nullptr, &len);
     },
     VYO_StatusInvalidParameter},
    {"SerializeNullLength",
     [](Ctx& c) {
         SmallFrame f;
         return VYOserializeFrame(&f.frame, c.bytes, nullptr);
     },
     VYO_StatusInvalidParameter},
    {"SerializeSizeZero",
     [](Ctx& c) {
         SmallFrame f;
         uint32_t len = 0;
         return VYOserializeFrame(&f.frame, c.bytes, &len);
     },
     VYO_StatusOutOfMemory},
    {"SerializeOneByteShort",
     [](Ctx& c) {
         SmallFrame f;
         // One less than the 59 bytes the frame needs. c.bytes really holds 64, so a serializer
         // that ignored the length would overwrite the 0x5C filler and fail the check instead of
         // running out of the array.
         uint32_t len = 58;
         VYO_Status s = VYOserializeFrame(&f.frame, c.bytes, &len);
         c.u32[2] = len;
         return s;
     },
     VYO_StatusOutOfMemory, [](const Ctx& c) { return outputsUntouched(c) && c.u32[2] == 58; }},
    {"DeserializeNullOut",
     [](Ctx& c) {
         // The filler in c.bytes is no frame, but the expected status is InvalidParameter, not the
         // RuntimeError of the undecodable buffers further down: the null output decides.
         uint32_t len = sizeof c.bytes;
         return VYOdeserializeFrame(nullptr, c.bytes, &len);
     },
     VYO_StatusInvalidParameter},
    {"DeserializeNullBuffer",
     [](Ctx& c) {
         // With a null argument the caller's frame pointer must keep its 0x1 marker. This differs
         // from the entries below whose arguments are all present but whose data is bad: there the
         // pointer must come back null.
         uint32_t len = 64;
         return VYOdeserializeFrame(&c.frame, nullptr, &len);
     },
     VYO_StatusInvalidParameter, [](const Ctx& c) { return c.frame == reinterpret_cast<VYO_Frame*>(0x1); }},
    {"DeserializeNullLength", [](Ctx& c) { return VYOdeserializeFrame(&c.frame, c.bytes, nullptr); },
     VYO_StatusInvalidParameter, [](const Ctx& c) { return c.frame == reinterpret_cast<VYO_Frame*>(0x1); }},
    {"DeserializeSizeZero",
     [](Ctx& c) {
         // All pointers are valid here, so this counts as bad data: RuntimeError, the frame
         // pointer set to null and the length left as given.
         uint32_t len = 0;
         VYO_Status s = VYOdeserializeFrame(&c.frame, c.bytes, &len);
         c.u32[2] = len;
         return s;
     },
     VYO_StatusRuntimeError, [](const Ctx& c) { return c.frame == nullptr && c.u32[2] == 0; }},
    {"DeserializeOneByteShort",
     [](Ctx& c) {
         SmallFrame f;
         uint8_t buffer[59];
         uint32_t len = sizeof buffer;
         VYOserializeFrame(&f.frame, buffer, &len);
         // The buffer still holds the whole frame; only the stated length cuts off its last byte.
         // The decoder has to go by the length it is told.
         len = 58;
         VYO_Status s = VYOdeserializeFrame(&c.frame, buffer, &len);
         c.u32[2] = len;
         return s;
     },
     VYO_StatusRuntimeError, [](const Ctx& c) { return c.frame == nullptr && c.u32[2] == 58; }},
    {"DeserializeHugeChannelCount",
     [](Ctx& c) {
         // A valid header announcing 255 channels, and nothing behind it.
         uint8_t buffer[64] = {0x05, 0xB1, 1};
         // Offset 26 is the channel count, the last byte before the first channel. Only 64 - 27 =
         // 37 bytes follow it, far too few for 255 channels, so the count must not be believed
         // without checking it against the length.
         buffer[26] = 255;
         uint32_t len = sizeof buffer;
         VYO_Status s = VYOdeserializeFrame(&c.frame, buffer, &len);
         c.u32[2] = len;
         return s;
     },
     VYO_StatusRuntimeError, [](const Ctx& c) { return c.frame == nullptr && c.u32[2] == 64; }},
    {"DeserializeHugeChannelSize",
     [](Ctx& c) {
         // One channel claiming 65535 x 65535 pixels of 4 bytes.
         uint8_t buffer[64] = {0x05, 0xB1, 1};
         buffer[26] = 1;
         // The first channel starts at offset 27 and its two 16-bit dimensions at 4 bytes into it,
         // so four 0xFF bytes make both 65535. At 4 bytes a pixel that is 17179344900 bytes, more
         // than 32 bits can hold, so a size computed in 32 bits would come out wrong.
         std::memset(buffer + 27 + 4, 0xFF, 4);
         buffer[27 + 8] = 0x34;
         uint32_t len = sizeof buffer;
         return VYOdeserializeFrame(&c.frame, buffer, &len);
     },
     VYO_StatusRuntimeError, [](const Ctx& c) { return c.frame == nullptr; }},
    // Connection.
    {"IsRunningZero", [](Ctx&) { return static_cast<VYO_Status>(VYOisRunning(zero)); }, 0},
    {"IsConnectedZero", [](Ctx&) { return static_cast<VYO_Status>(VYOisConnected(zero)); }, 0},
    {"KeepAliveZero", [](Ctx&) { return VYOsetKeepAliveMsgInterval(zero, 1.0f); }, VYO_StatusInvalidParameter},
    {"ControlCrcZero", [](Ctx&) { return VYOsetControlCrcEnabled(zero, 1); }, VYO_StatusInvalidParameter},
    {"DiscoveryNotOffered", [](Ctx&) { return VYOstartDiscovery(nullptr, nullptr); }, VYO_StatusNotSupported},
    // A refused read sets the count, when given, to 0 (the number read).
    {"ReadRegisterNullData",
     [](Ctx& c) {
         // Starts at a value other than 0, so that the reset to 0 can be seen.
         uint32_t count = 3;
         VYO_Status s = VYOreadRegister(c.open, 5, nullptr, &count);
         c.u32[2] = count;
         return s;
     },
     VYO_StatusInvalidParameter, [](const Ctx& c) { return outputsUntouched(c) && c.u32[2] == 0; }},
    {"ReadRegisterCountZero",
     [](Ctx& c) {
         uint32_t count = 0;
         VYO_Status s = VYOreadRegister(c.open, 5, c.u32, &count);
         c.u32[2] = count;
         return s;
     },
     VYO_StatusInvalidParameter, [](const Ctx& c) { return outputsUntouched(c) && c.u32[2] == 0; }},
    {"ReadRegisterRunPastTheMap",
     [](Ctx& c) {
         // Registers 0xFFFE to 0x10001 are asked for, and 0x10000 is already refused as an address
         // by the next entry. The first two do exist, so a read that stopped at the end of the map
         // would change u32[0] and u32[1]; the whole run must be refused instead.
         uint32_t count = 4;
         VYO_Status s = VYOreadRegister(c.open, 0xFFFE, c.u32, &count);
         c.u32[2] = count;
         return s;
     },
     VYO_StatusInvalidParameter, [](const Ctx& c) { return outputsUntouched(c) && c.u32[2] == 0; }},
    {"ReadRegisterHugeAddress", [](Ctx& c) { return VYOreadRegister(c.open, 0x10000, c.u32, nullptr); },
     VYO_StatusInvalidParameter},
    // Address plus count wraps around in 32 bits: still past the map.
    {"ReadRegisterCountWrapsAddress",
     [](Ctx& c) {
         // 1 + 0xFFFFFFFF is 0 in 32 bits, so a plain check of the sum against the end of the map
         // would let it pass. c.u32 has room for four values only.
         uint32_t count = 0xFFFFFFFFu;
         return VYOreadRegister(c.open, 1, c.u32, &count);
     },
     VYO_StatusInvalidParameter},
    {"WriteRegisterCountWrapsAddress",
     [](Ctx& c) {
         // 0x10 + 0xFFFFFFF0 is again 0 in 32 bits. Here an accepted count would read far beyond
         // the four values below.
         uint32_t count = 0xFFFFFFF0u;
         uint32_t values[4] = {1, 2, 3, 4};
         return VYOwriteRegister(c.open, 0x10, values, &count);
     },
     VYO_StatusInvalidParameter},
    {"WriteRegisterNullData", [](Ctx& c) { return VYOwriteRegister(c.open, 5, nullptr, nullptr); },
     VYO_StatusInvalidParameter},
    {"SendResetZero", [](Ctx&) { return VYOsendReset(zero); }, VYO_StatusInvalidParameter},
    // Settings.
    {"FrameMode2", [](Ctx& c) { return VYOsetFrameMode(c.open, 2); }, VYO_StatusNotSupported},
    {"SetIntegrationTime0", [](Ctx& c) { return VYOsetIntegrationTime(c.open, 0); }, VYO_StatusInvalidParameter},
    {"SetIntegrationTimeHuge", [](Ctx& c) { return VYOsetIntegrationTime(c.open, 65536); }, VYO_StatusInvalidParameter},
    {"SetFrameRateBelowOne", [](Ctx& c) { return VYOsetFrameRate(c.open, 0.5f); }, VYO_StatusInvalidParameter},
    {"SetFrameRateHuge", [](Ctx& c) { return VYOsetFrameRate(c.open, 1e9f); }, VYO_StatusInvalidParameter},
    {"SetFrameRateNaN", [](Ctx& c) { return VYOsetFrameRate(c.open, std::numeric_limits<float>::quiet_NaN()); },
     VYO_StatusInvalidParameter},
    {"GetModulationNull", [](Ctx& c) { return VYOgetModulationFrequency(c.open, nullptr); }, VYO_StatusInvalidParameter},
    {"SetModulationUnlisted", [](Ctx& c) { return VYOsetModulationFrequency(c.open, 12345678); },
     VYO_StatusInvalidParameter},
    {"SetModulationZeroHandle", [](Ctx&) { return VYOsetModulationFrequency(zero, 20000000); },
     VYO_StatusInvalidParameter},
    {"SetGlobalOffsetHuge", [](Ctx& c) { return VYOsetGlobalOffset(c.open, 40000.0f); }, VYO_StatusInvalidParameter},
    {"SetGlobalOffsetNaN", [](Ctx& c) { return VYOsetGlobalOffset(c.open, std::numeric_limits<float>::quiet_NaN()); },
     VYO_StatusInvalidParameter},
    {"RestoreDefaultsZero", [](Ctx&) { return VYOrestoreDefaultConfig(zero); }, VYO_StatusInvalidParameter},
});

class NetBadInput : public ::testing::TestWithParam<BadCall> {
protected:
    // One rig serves the whole table, so every call meets the same open handle and camera. An
    // entry that damaged either would disturb the tests after it, which is why each test checks
    // both at its end.
    static void SetUpTestSuite() { rig_ = new StreamRig(); }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    static StreamRig* rig_;
};
StreamRig* NetBadInput::rig_ = nullptr;

TEST_P(NetBadInput, ReturnsItsStatusAndChangesNothing) {
    // Without an open handle, the calls on ctx.open would be refused for the wrong reason.
    ASSERT_EQ(rig_->status, VYO_StatusOk);
    const BadCall& k = GetParam();
    Ctx ctx;
    ctx.open = rig_->handle;
    // Taken before the call, so that a setting or register write that reached the camera shows up
    // even when the call returned the expected error.
    const auto registersBefore = rig_->camera.registers().snapshot();
    EXPECT_EQ(k.call(ctx), k.expected);
    EXPECT_TRUE(k.unchanged(ctx));
    EXPECT_TRUE(rig_->camera.registers().snapshot() == registersBefore) << "the camera's registers changed";
    // The open handle is unharmed.
    uint32_t value = 0;
    // Register 5 is also the address in several refused calls, and the count is null as in some of
    // them. That this read succeeds shows that neither was the cause of those refusals.
    EXPECT_EQ(VYOreadRegister(rig_->handle, 5, &value, nullptr), VYO_StatusOk);
}

// The entry's name becomes part of the test name, so GoogleTest requires it to be unique in the
// table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryFunction, NetBadInput, ::testing::ValuesIn(badCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// A handle that opens without a camera: no address configured.
VYO_Handle openWithoutCamera() {
    VYO_Config c;
    VYOinitConfig(&c);
    VYO_Handle h = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a handle. Callers therefore check the result for null themselves.
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusOk);
    return h;
}

// Every function on a handle, for a handle that names no open record.
void expectRefused(VYO_Handle stale) {
    uint32_t v[2] = {sentinel, sentinel};
    uint32_t count = 1;
    float f = -1.5f;
    VYO_FrameMode mode = -1;
    VYO_Frame* frame = nullptr;
    VYO_DeviceInfo* info = nullptr;
    const uint8_t image[4] = {1, 2, 3, 4};
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image, 4};
    VYO_StreamStatistics statistics{};
    statistics.structSize = sizeof statistics;
    // The braces evaluate the calls in order, all of them before the first comparison. The loop
    // prints the index, counted from 0, so a failure at 5 means VYOgetIntegrationTime. New calls
    // are best added at the end to keep the indexes stable.
    const VYO_Status statuses[] = {
        VYOreadRegister(stale, 5, v, &count),   VYOwriteRegister(stale, 5, v, nullptr),
        VYOsendReset(stale),                    VYOsetFrameMode(stale, 3),
        VYOgetFrameMode(stale, &mode),
        VYOgetIntegrationTime(stale, v),        VYOsetIntegrationTime(stale, 100),
        VYOgetFrameRate(stale, &f),             VYOsetFrameRate(stale, 10.0f),
        VYOgetModulationFrequency(stale, v),    VYOsetModulationFrequency(stale, 20000000),
        VYOgetGlobalOffset(stale, &f),          VYOsetGlobalOffset(stale, 1.0f),
        VYOwriteCurrentConfigToNvm(stale),      VYOrestoreDefaultConfig(stale),
        VYOgetDeviceInfo(stale, &info),         VYOgetFrame(stale, &frame, 10),
        VYOsetKeepAliveMsgInterval(stale, 1.0f), VYOsetControlCrcEnabled(stale, 1),
        VYOflashUpdate(stale, &request, nullptr), VYOfirmwareUpdate(stale, "no-such-file", nullptr),
        VYOgetStreamStatistics(stale, &statistics), VYOresetStreamStatistics(stale),
    };
    for (std::size_t k = 0; k < std::size(statuses); ++k) EXPECT_EQ(statuses[k], VYO_StatusInvalidParameter) << k;
    // These two return no status, so a refused handle reads as false.
    EXPECT_FALSE(VYOisRunning(stale));
    EXPECT_FALSE(VYOisConnected(stale));
    EXPECT_EQ(v[0], sentinel);
    EXPECT_EQ(f, -1.5f);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(info, nullptr);
    // VYOclose takes the address of the handle variable, so it gets a copy that can be compared
    // afterwards: a refused close must not change it.
    VYO_Handle copy = stale;
    EXPECT_EQ(VYOclose(&copy), VYO_StatusInvalidParameter);
    EXPECT_EQ(copy, stale);
}

TEST(NetStaleHandles, ClosedHandleIsRefused) {
    VYO_Handle h = openWithoutCamera();
    ASSERT_NE(h, nullptr);
    // The handle counts as running even without a camera, so the false expected in expectRefused
    // comes from the close.
    EXPECT_TRUE(VYOisRunning(h));
    VYO_Handle kept = h; // the application's copy
    ASSERT_EQ(VYOclose(&h), VYO_StatusOk);
    expectRefused(kept);
}

TEST(NetStaleHandles, NeverIssuedHandleIsRefused) {
    // Memory that is not a record: reading it as one would take garbage for
    // mutexes and flags.
    auto junk = std::make_unique<uint64_t[]>(512);
    // This block is readable, so a library that looked into it would get garbage rather than a
    // fault. The address 0x10 below covers the other case, where merely reading would normally
    // crash.
    for (int i = 0; i < 512; ++i) junk[i] = 0xDEADBEEFDEADBEEFull;
    expectRefused(reinterpret_cast<VYO_Handle>(junk.get()));
    expectRefused(reinterpret_cast<VYO_Handle>(uintptr_t{0x10}));
}

// Two closes of one handle at once: one closes it, the other is refused,
// and the record is freed once.
TEST(NetStaleHandles, ConcurrentClosesFreeOnce) {
    // The order in which the two threads arrive varies, so the race is repeated to meet more than
    // one interleaving.
    for (int round = 0; round < 20; ++round) {
        VYO_Handle h = openWithoutCamera();
        ASSERT_NE(h, nullptr);
        // Each thread has its own variable with the same handle value, so the threads compete for
        // the record and not for a variable of the test.
        VYO_Handle a = h, b = h;
        // launch::async forces a real thread. The default policy may put the call off until get(),
        // and the closes would then run one after the other.
        auto first = std::async(std::launch::async, [&] { return VYOclose(&a); });
        auto second = std::async(std::launch::async, [&] { return VYOclose(&b); });
        const VYO_Status s1 = first.get(), s2 = second.get();
        // The comparisons add up as 0 or 1: two successes give 2, two refusals 0, and both fail
        // the test.
        EXPECT_EQ((s1 == VYO_StatusOk) + (s2 == VYO_StatusOk), 1) << s1 << " " << s2;
        // The losing close may report either of two errors, so the test accepts both.
        for (VYO_Status s : {s1, s2})
            EXPECT_TRUE(s == VYO_StatusOk || s == VYO_StatusInvalidParameter || s == VYO_StatusIllegalOperation) << s;
    }
}

} // namespace
