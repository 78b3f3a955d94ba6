/*
 * Tests how callers get at the pixel data of a frame and who owns it. The single-channel accessors
 * run through one parameterized suite and must pick the first channel with their id, whereas the
 * XYZ accessor picks the last channel of each axis and wants all three to agree. The lifetime
 * tests then cover freeing, which nulls the caller's pointer, and cloning, which must copy the
 * channel data so that source and copy can be freed in either order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame_builder.h"
#include "vyo/vyo.h"

namespace {

using Accessor = VYO_Status(VYO_CALL*)(VYO_Frame*, void**, VYO_DataFormat*, VYO_Unit*, uint16_t*, uint16_t*);

// One accessor under test and the channel id it must look for. The three accessors share a
// signature, so the same test bodies serve them all.
struct AccessorCase {
    const char* name;
    Accessor get;
    VYO_ChannelId id;
};

class SingleChannelAccessor : public ::testing::TestWithParam<AccessorCase> {};

TEST_P(SingleChannelAccessor, TakesTheFirstMatchingChannel) {
    const auto& c = GetParam();
    // The first channel has a foreign id and must be skipped. The two matching ones differ in
    // size, format and unit, so taking the wrong one shows in every output, for example 5 x 5
    // instead of 4 x 3.
    TestFrame f({{VYO_ChannelIdPhase0, 2, 2, VYO_DataFormatUInt16, VYO_UnitUnitless},
                 {c.id, 4, 3, VYO_DataFormatUInt16, VYO_UnitMillimeter},
                 {c.id, 5, 5, VYO_DataFormatFloat32, VYO_UnitMeter}});
    void* data = nullptr;
    VYO_DataFormat format = 0;
    // The start values differ from the expected results, so an output the call leaves unwritten
    // fails the checks below.
    VYO_Unit unit = -1;
    uint16_t x = 0, y = 0;
    ASSERT_EQ(c.get(f.get(), &data, &format, &unit, &x, &y), VYO_StatusOk);
    EXPECT_EQ(data, f.get()->channels[1]->data);
    EXPECT_EQ(format, VYO_DataFormatUInt16);
    EXPECT_EQ(unit, VYO_UnitMillimeter);
    EXPECT_EQ(x, 4);
    EXPECT_EQ(y, 3);
}

TEST_P(SingleChannelAccessor, RefusesMissingArgumentsAndMissingChannels) {
    const auto& c = GetParam();
    TestFrame f({{c.id, 2, 2, VYO_DataFormatUInt16, VYO_UnitUnitless}});
    void* d;
    VYO_DataFormat fmt;
    VYO_Unit u;
    uint16_t x, y;
    // Each call leaves out one argument and keeps the others valid, so the refusal can only come
    // from that one.
    EXPECT_EQ(c.get(nullptr, &d, &fmt, &u, &x, &y), VYO_StatusInvalidParameter);
    EXPECT_EQ(c.get(f.get(), nullptr, &fmt, &u, &x, &y), VYO_StatusInvalidParameter);
    EXPECT_EQ(c.get(f.get(), &d, nullptr, &u, &x, &y), VYO_StatusInvalidParameter);
    EXPECT_EQ(c.get(f.get(), &d, &fmt, nullptr, &x, &y), VYO_StatusInvalidParameter);
    EXPECT_EQ(c.get(f.get(), &d, &fmt, &u, nullptr, &y), VYO_StatusInvalidParameter);
    EXPECT_EQ(c.get(f.get(), &d, &fmt, &u, &x, nullptr), VYO_StatusInvalidParameter);

    // A frame without the wanted channel is reported as InvalidDataFormat, not InvalidParameter,
    // and so is a frame with no channels at all.
    TestFrame other({{VYO_ChannelIdPhase3, 2, 2, VYO_DataFormatUInt16, VYO_UnitUnitless}});
    EXPECT_EQ(c.get(other.get(), &d, &fmt, &u, &x, &y), VYO_StatusInvalidDataFormat);
    TestFrame empty({});
    EXPECT_EQ(c.get(empty.get(), &d, &fmt, &u, &x, &y), VYO_StatusInvalidDataFormat);
}

// The last argument turns each case's name into the test's suffix. GoogleTest needs these suffixes
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Accessors, SingleChannelAccessor,
                         ::testing::Values(AccessorCase{"distances", VYOgetDistances, VYO_ChannelIdDistance},
                                           AccessorCase{"amplitudes", VYOgetAmplitudes, VYO_ChannelIdAmplitude},
                                           AccessorCase{"flags", VYOgetFlags, VYO_ChannelIdFlags}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds the seven outputs of VYOgetXYZcoordinates with start values that reveal whether the call
// wrote them.
struct XyzOut {
    void *x = nullptr, *y = nullptr, *z = nullptr;
    VYO_DataFormat format = 0;
    VYO_Unit unit = -1;
    uint16_t xRes = 0, yRes = 0;
    VYO_Status call(VYO_Frame* f) { return VYOgetXYZcoordinates(f, &x, &y, &z, &format, &unit, &xRes, &yRes); }
};

// X occurs at index 0 and again at index 3; the result must point to the data of channel 3. This
// is the opposite of the single-channel accessors, which stop at the first match.
TEST(XyzAccessor, UsesTheLastChannelOfEachAxis) {
    TestFrame f({{VYO_ChannelIdX, 3, 2, VYO_DataFormatSInt16, VYO_UnitMillimeter},
                 {VYO_ChannelIdY, 3, 2, VYO_DataFormatSInt16, VYO_UnitMillimeter},
                 {VYO_ChannelIdZ, 3, 2, VYO_DataFormatSInt16, VYO_UnitMillimeter},
                 {VYO_ChannelIdX, 3, 2, VYO_DataFormatSInt16, VYO_UnitMillimeter}});
    XyzOut out;
    ASSERT_EQ(out.call(f.get()), VYO_StatusOk);
    EXPECT_EQ(out.x, f.get()->channels[3]->data);
    EXPECT_EQ(out.y, f.get()->channels[1]->data);
    EXPECT_EQ(out.z, f.get()->channels[2]->data);
    EXPECT_EQ(out.format, VYO_DataFormatSInt16);
    EXPECT_EQ(out.unit, VYO_UnitMillimeter);
    EXPECT_EQ(out.xRes, 3);
    EXPECT_EQ(out.yRes, 2);
}

// Z differs from X and Y only in yRes, 5 against 2. The call fails, yet format, unit and both
// resolutions are already filled, so after a failure these outputs must not be taken as untouched.
// The x pointer stays null.
TEST(XyzAccessor, DisagreeingChannelsFailAfterStoringValuesUpToTheDifference) {
    TestFrame f({{VYO_ChannelIdX, 3, 2, VYO_DataFormatFloat32, VYO_UnitMeter},
                 {VYO_ChannelIdY, 3, 2, VYO_DataFormatFloat32, VYO_UnitMeter},
                 {VYO_ChannelIdZ, 3, 5, VYO_DataFormatFloat32, VYO_UnitMeter}});
    XyzOut out;
    EXPECT_EQ(out.call(f.get()), VYO_StatusInvalidDataFormat);
    EXPECT_EQ(out.format, VYO_DataFormatFloat32);
    EXPECT_EQ(out.unit, VYO_UnitMeter);
    EXPECT_EQ(out.xRes, 3);
    EXPECT_EQ(out.yRes, 2) << "each value is stored before it is compared";
    EXPECT_EQ(out.x, nullptr);
}

TEST(XyzAccessor, MissingAxisOrArgument) {
    // Y is absent here, which gives InvalidDataFormat; a null output argument gives
    // InvalidParameter.
    TestFrame f({{VYO_ChannelIdX, 1, 1, VYO_DataFormatSInt16, 3}, {VYO_ChannelIdZ, 1, 1, VYO_DataFormatSInt16, 3}});
    XyzOut out;
    EXPECT_EQ(out.call(f.get()), VYO_StatusInvalidDataFormat);
    EXPECT_EQ(VYOgetXYZcoordinates(f.get(), &out.x, &out.y, nullptr, &out.format, &out.unit, &out.xRes, &out.yRes),
              VYO_StatusInvalidParameter);
}

TEST(FrameLifetime, FreeNullsTheCallersPointerAndRefusesNull) {
    // release() hands the frame over to the raw pointer. With get() the temporary would free it at
    // the end of this statement and VYOfreeFrame would free it again.
    VYO_Frame* frame = TestFrame({{VYO_ChannelIdDistance, 2, 2, VYO_DataFormatUInt16, 3}}).release();
    ASSERT_EQ(VYOfreeFrame(&frame), VYO_StatusOk);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(VYOfreeFrame(&frame), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOfreeFrame(nullptr), VYO_StatusInvalidParameter);
}

TEST(FrameLifetime, CloneIsDeepAndIndependent) {
    // The middle channel is 0 x 0 with format 0, so the clone must also cope with a channel that
    // has no data bytes.
    TestFrame source({{VYO_ChannelIdDistance, 4, 3, VYO_DataFormatUInt16, 3},
                      {VYO_ChannelIdAux4096, 0, 0, 0, 0},
                      {VYO_ChannelIdAmplitude, 4, 3, VYO_DataFormatFloat32, 0}});
    VYO_Frame* src = source.get();
    src->frameCounter = 99;
    src->temperature3 = 31.5f;
    src->channels[2]->integrationTime = 1234;
    src->channels[2]->modulationFrequency = 20000000;

    VYO_Frame* copy = reinterpret_cast<VYO_Frame*>(0x1); // whatever the pointer held before
    ASSERT_EQ(VYOcloneFrame(src, &copy), VYO_StatusOk);
    ASSERT_EQ(copy->channelCount, 3);
    EXPECT_EQ(copy->frameCounter, 99u);
    EXPECT_EQ(copy->temperature3, 31.5f);
    for (int i = 0; i < 3; ++i) {
        const VYO_Channel& a = *src->channels[i];
        const VYO_Channel& b = *copy->channels[i];
        EXPECT_NE(a.data, b.data);
        // Compares all fields in front of the data pointer. The pointer itself has to differ, as
        // the line above checks.
        EXPECT_EQ(std::memcmp(&a, &b, offsetof(VYO_Channel, data)), 0);
        // The low four bits of the format are the bytes per pixel: the first channel, 4 x 3 of
        // UInt16, has 4 x 3 x 2 = 24 bytes, and format 0 gives none.
        std::size_t bytes = std::size_t(a.xRes) * a.yRes * (a.dataFormat & 0xF);
        EXPECT_EQ(std::memcmp(a.data, b.data, bytes), 0);
    }
    // Saved before the source is freed; if the clone shared its data, the comparison after reset()
    // would read released memory.
    std::vector<uint8_t> before(copy->channels[0]->data, copy->channels[0]->data + 24);
    source.reset();
    EXPECT_EQ(std::vector<uint8_t>(copy->channels[0]->data, copy->channels[0]->data + 24), before);
    EXPECT_EQ(VYOfreeFrame(&copy), VYO_StatusOk);
    EXPECT_EQ(VYOcloneFrame(nullptr, &copy), VYO_StatusInvalidParameter);
}

TEST(FrameLifetime, CloneOfNoneAndOfAllChannels) {
    TestFrame none({});
    VYO_Frame* copy = nullptr;
    ASSERT_EQ(VYOcloneFrame(none.get(), &copy), VYO_StatusOk);
    EXPECT_EQ(copy->channelCount, 0);
    // Even with no channels the clone has a channel array, so callers can't use a null array as
    // the sign of an empty frame.
    EXPECT_NE(copy->channels, nullptr);
    VYOfreeFrame(&copy);

    // 255 is the largest channel count a uint8_t can hold.
    std::vector<ChannelSpec> many(255, ChannelSpec{VYO_ChannelIdPhase1, 2, 1, VYO_DataFormatUInt16, 0});
    TestFrame full(many);
    ASSERT_EQ(VYOcloneFrame(full.get(), &copy), VYO_StatusOk);
    EXPECT_EQ(copy->channelCount, 255);
    EXPECT_NE(copy->channels[254]->data, full.get()->channels[254]->data);
    VYOfreeFrame(&copy);
}

TEST(DeviceInfo, FreeRefusesNull) { EXPECT_EQ(VYOfreeDeviceInfo(nullptr), VYO_StatusInvalidParameter); }

} // namespace
