// What a frame holds, from simulated Q410 cameras through the public
// interface: the channels of every frame mode and block layout, the header
// values from the camera's words, the time stamps, the distance scale and the
// distance filter's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "usbframes/default_directions.h"
#include "usbframes/filter_math.h"
#include "testkit/images.h"
#include "testkit/reference.h"
#include "usb_frames_fixture.h"

namespace vyo::test::usb {
namespace {

// ---- frame modes from the simulator's default transfers ----

struct ModeCase {
    VYO_FrameMode mode;
    // Expected channel ids in order: entry i is compared with the frame's channels[i], so the
    // order counts as well as the set.
    std::vector<VYO_ChannelId> ids;
};

class UsbFrameModes : public UsbFrames, public ::testing::WithParamInterface<ModeCase> {};

// Rebuilds every expected value from the simulator's default codes and the library's own direction
// tables, then compares exactly. The float products must therefore be formed in the order the
// library uses; regrouping a multiplication could change the last bit.
TEST_P(UsbFrameModes, ChannelsHeaderValuesAndPixels) {
    const ModeCase& mc = GetParam();
    VYO_Handle h = open(cfg(mc.mode));
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    // The time stamp and the default pixel codes both depend on the frame counter, so the
    // expectations follow the number the frame reports instead of assuming a first frame. For n =
    // 1 the stamp is (1000 + 25) * 1000 = 1025000.
    const uint32_t n = f->frameCounter;
    EXPECT_EQ(n, usbcam_sim_frame_counter(camera));
    EXPECT_EQ(f->timeStamp, (1000 + 25 * n) * 1000u); // microseconds; 25 ms a frame at 40 frames/s
    EXPECT_EQ(f->temperature1, 25.0f);
    EXPECT_EQ(f->temperature3, 25.0f);
    // New firmware (date word 0x01092015): the version of register 56, 2.3.4.
    EXPECT_EQ(f->firmwareVersionMajor, 2);
    EXPECT_EQ(f->firmwareVersionMinor, 3);
    EXPECT_EQ(f->firmwareVersionNonFunc, 4);
    // Must stop the test on a mismatch, because the loop below indexes the channels by the
    // expected count.
    ASSERT_EQ(f->channelCount, mc.ids.size());
    // The same 20 MHz that each channel must report as its modulation frequency; the scale turns a
    // distance code into metres.
    const float scale = vyo::test::referenceDistanceScale(20000000);
    for (std::size_t i = 0; i < mc.ids.size(); ++i) {
        const VYO_Channel& ch = *f->channels[i];
        SCOPED_TRACE("channel " + std::to_string(i));
        EXPECT_EQ(ch.id, mc.ids[i]);
        EXPECT_EQ(ch.xRes, 160);
        EXPECT_EQ(ch.yRes, 120);
        EXPECT_EQ(ch.integrationTime, 1000u);
        EXPECT_EQ(ch.modulationFrequency, 20000000u);
        // Both ends of the first row, the start of the second and the middle of the last. With 160
        // columns these are pixels 0, 159, 160 and 19120, so a wrong row stride or swapped axes
        // would show.
        for (auto [r, c] : {std::pair{0, 0}, std::pair{0, 159}, std::pair{1, 0}, std::pair{119, 80}}) {
            const std::size_t p = std::size_t(r) * columns + c;
            // Content codes as the cases below use them: 1 distance, 2 amplitude, 3 raw image, 4
            // flags, 5 phase.
            auto code = [&](int content) { return usbcam_default_code(content, n, r, c); };
            switch (ch.id) {
            case VYO_ChannelIdDistance:
                EXPECT_EQ(ch.dataFormat, VYO_DataFormatFloat32);
                EXPECT_EQ(ch.unit, VYO_UnitMeter);
                EXPECT_EQ(at<float>(ch, r, c), float(code(1)) * scale);
                break;
            case VYO_ChannelIdAmplitude:
                EXPECT_EQ(ch.unit, VYO_UnitUnitless);
                EXPECT_EQ(at<float>(ch, r, c), float(code(2)));
                break;
            case VYO_ChannelIdFlags:
                EXPECT_EQ(ch.dataFormat, VYO_DataFormatUInt32);
                EXPECT_EQ(at<uint32_t>(ch, r, c), code(4));
                break;
            case VYO_ChannelIdX: EXPECT_EQ(at<float>(ch, r, c), float(code(1)) * scale * vyo::defaultDirectionX[p]); break;
            case VYO_ChannelIdY: EXPECT_EQ(at<float>(ch, r, c), float(code(1)) * scale * vyo::defaultDirectionY[p]); break;
            case VYO_ChannelIdZ:
                EXPECT_EQ(ch.unit, VYO_UnitMeter);
                // The z factors of a freshly opened handle are 1, so the leading factor leaves the
                // product unchanged.
                EXPECT_EQ(at<float>(ch, r, c), 1.0f * (float(code(1)) * scale * vyo::defaultDirectionZ[p]));
                break;
            case VYO_ChannelIdRawImage:
                EXPECT_EQ(ch.dataFormat, VYO_DataFormatUInt16);
                EXPECT_EQ(at<uint16_t>(ch, r, c), code(3));
                break;
            // All four phase channels are held against the same code(5), so the pixels do not tell
            // one phase from another; only the id check above does. An unexpected id would land
            // here too.
            default: // the four phases of mode 7
                EXPECT_EQ(ch.dataFormat, VYO_DataFormatUInt16);
                EXPECT_EQ(at<uint16_t>(ch, r, c), code(5));
                break;
            }
        }
    }
}

// Modes 0 and 2 give the same channels for the default transfers; the block layouts further down
// show where mode 0 differs. Mode 5 is absent because VYOopen refuses it.
INSTANTIATE_TEST_SUITE_P(
    Modes, UsbFrameModes,
    ::testing::Values(ModeCase{0, {VYO_ChannelIdDistance, VYO_ChannelIdAmplitude, VYO_ChannelIdFlags}},
                      ModeCase{1, {VYO_ChannelIdDistance, VYO_ChannelIdAmplitude}},
                      ModeCase{2, {VYO_ChannelIdDistance, VYO_ChannelIdAmplitude, VYO_ChannelIdFlags}},
                      ModeCase{3, {VYO_ChannelIdX, VYO_ChannelIdY, VYO_ChannelIdZ}},
                      ModeCase{4, {VYO_ChannelIdX, VYO_ChannelIdY, VYO_ChannelIdZ, VYO_ChannelIdAmplitude}},
                      ModeCase{6, {VYO_ChannelIdX, VYO_ChannelIdY, VYO_ChannelIdZ, VYO_ChannelIdAmplitude,
                                   VYO_ChannelIdFlags}},
                      ModeCase{7, {VYO_ChannelIdPhase0, VYO_ChannelIdPhase1, VYO_ChannelIdPhase2, VYO_ChannelIdPhase3}},
                      ModeCase{8, {VYO_ChannelIdRawImage}}),
    [](const auto& info) { return "Mode" + std::to_string(info.param.mode); });

struct LayoutCase {
    const char* name;
    VYO_FrameMode mode;
    // Content codes of the transfer's blocks, in the order they are sent.
    std::vector<int> codes;
    VYO_Status status;
    // Left empty when status is a failure: the test returns before looking at channels.
    std::vector<VYO_ChannelId> ids;
};

class UsbBlockLayouts : public UsbFrames, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UsbBlockLayouts, ChannelsFromTheBlocks) {
    const LayoutCase& lc = GetParam();
    VYO_Handle h = open(cfg(lc.mode));
    // Set after the open, so the handle is already in its mode when the changed transfer arrives.
    ASSERT_EQ(usbcam_sim_set_block_layout(camera, lc.codes.data(), int(lc.codes.size())), 0);
    // A time-out of 0 means one attempt, so a layout that can never make a frame fails at once
    // instead of being retried.
    Frame f = frame(h, lc.status, 0);
    if (lc.status != VYO_StatusOk) {
        EXPECT_EQ(f, nullptr);
        return;
    }
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->channelCount, lc.ids.size());
    for (std::size_t i = 0; i < lc.ids.size(); ++i) EXPECT_EQ(f->channels[i]->id, lc.ids[i]) << i;
}

// Mode 2 accepts its blocks in any order and still delivers distance, amplitude, flags. Modes 1
// and 7 reject a wrong number of blocks. Mode 0 builds its channels from what the transfer holds:
// two phase blocks give two raw phase channels, the unknown code 7 is dropped without an error,
// and in {5, 1} the distance block after the phase yields no channel.
INSTANTIATE_TEST_SUITE_P(
    Layouts, UsbBlockLayouts,
    ::testing::Values(
        LayoutCase{"Mode2AnyOrder", 2, {4, 2, 1}, VYO_StatusOk, {VYO_ChannelIdDistance, VYO_ChannelIdAmplitude, VYO_ChannelIdFlags}},
        LayoutCase{"Mode1TwoBlocks", 1, {1, 2}, VYO_StatusUnexpectedDataFormat, {}},
        LayoutCase{"Mode7ThreeBlocks", 7, {5, 5, 5}, VYO_StatusUnexpectedDataFormat, {}},
        LayoutCase{"Mode0PhasePhase", 0, {5, 5}, VYO_StatusOk, {VYO_ChannelIdRawPhase, VYO_ChannelIdRawPhase}},
        LayoutCase{"Mode0PhaseDistance", 0, {5, 1}, VYO_StatusOk, {VYO_ChannelIdRawPhase}},
        LayoutCase{"Mode0FourKinds", 0, {1, 2, 4, 5}, VYO_StatusOk,
                   {VYO_ChannelIdDistance, VYO_ChannelIdAmplitude, VYO_ChannelIdFlags, VYO_ChannelIdRawPhase}},
        LayoutCase{"Mode0UnknownCodeSkipped", 0, {7, 5}, VYO_StatusOk, {VYO_ChannelIdRawPhase}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbFrames, HeaderWordsFromTheCamera) {
    VYO_Handle h = open(cfg(8));
    // Taken as a plain number this date word is larger than the default 0x01092015, yet it must
    // give the fixed version 1.0.0 instead of 2.3.4. Comparing the raw words would therefore not
    // tell old firmware from new.
    usbcam_sim_set_header_word(camera, 2, 0x15072014);
    // 8176 lies 16 below 8192 and must come out as -1.0. temperature2 keeps its 25.0, which shows
    // that this word feeds the first sensor only.
    usbcam_sim_set_header_word(camera, 16, 8176);
    usbcam_sim_set_header_word(camera, 107, 5000000);
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->firmwareVersionMajor, 1);
    EXPECT_EQ(f->firmwareVersionMinor, 0);
    EXPECT_EQ(f->firmwareVersionNonFunc, 0);
    EXPECT_EQ(f->temperature1, -1.0f);
    EXPECT_EQ(f->temperature2, 25.0f);
    // 5000000 ms are 5000000000 us, more than 32 bits hold; the stamp wraps to 5000000000 -
    // 4294967296 = 705032704.
    EXPECT_EQ(f->timeStamp, 705032704u);
}

// The camera's clock runs in milliseconds (the frame gets microseconds):
// consecutive frames are one frame period apart at any frame rate.
TEST_F(UsbFrames, TimeStampsStepByTheFramePeriod) {
    VYO_Handle h = open(cfg(1));
    for (auto [fps, stepUs] : {std::pair{40.0f, 25000u}, {10.0f, 100000u}, {25.0f, 40000u}}) {
        ASSERT_EQ(VYOsetFrameRate(h, fps), VYO_StatusOk);
        // The initializer of a is complete before that of b starts, so b is the later frame.
        Frame a = frame(h), b = frame(h);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // The step below equals one period only if no frame was skipped between the two, which the
        // counter shows.
        EXPECT_EQ(b->frameCounter, a->frameCounter + 1) << fps;
        // The unsigned difference stays right even if the stamp wraps between the frames.
        EXPECT_EQ(b->timeStamp - a->timeStamp, stepUs) << fps;
    }
}

uint16_t fullScale(void*, int content, uint32_t, int, int) { return content == 1 ? 65535 : 1; }

// Light travels there and back within one modulation period, so the range is c / (2 * 20 MHz) =
// 299792458 / 40000000 = 7.494811 m, and the largest code, 65535, must map onto it. First and last
// pixel are checked.
TEST_F(UsbFrames, FullScaleAt20MHzIsTheUnambiguousRange) {
    VYO_Handle h = open(cfg(1));
    usbcam_sim_set_scene(camera, fullScale, nullptr);
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(at<float>(*f->channels[0], 0, 0), 7.494811f);
    EXPECT_FLOAT_EQ(at<float>(*f->channels[0], 119, 159), 7.494811f);
}

// The room's dark patch and reflector: the camera's distance code 0 becomes
// 0 m and (0, 0, 0), its flag codes arrive widened, the amplitude tells too
// little light from saturation. With the patches turned off every pixel is
// measured.
TEST_F(UsbFrames, RoomPixelsWithoutAMeasurement) {
    struct Pixel {
        int row, col;
        uint32_t flag;
    };
    // Opposite corners of the two patches, then a pixel just outside each. The dark patch covers
    // rows 0 to 14 and columns 0 to 19, the reflector rows 96 to 105 and columns 130 to 139.
    const Pixel cases[] = {{0, 0, USBCAM_ROOM_FLAG_LOW_SIGNAL}, {14, 19, USBCAM_ROOM_FLAG_LOW_SIGNAL},
                           {96, 130, USBCAM_ROOM_FLAG_SATURATED}, {105, 139, USBCAM_ROOM_FLAG_SATURATED},
                           {15, 20, 0}, {100, 140, 0}};
    usbcam_room_options allMeasured{0};
    // The null pointer selects the default room. It needs the cast because all elements of the
    // braced list must have one type.
    for (usbcam_room_options* options : {static_cast<usbcam_room_options*>(nullptr), &allMeasured}) {
        SCOPED_TRACE(options == nullptr ? "default room" : "every pixel measured");
        usbcam_sim_set_scene(camera, usbcam_room_scene, options);
        VYO_Handle h = open(cfg(6)); // X, Y, Z, amplitudes, flags
        Frame xyz = frame(h);
        // The single camera has to be released before it can be opened again in the other mode.
        // Both frames are read after their handles are closed, so a frame must outlive its handle.
        ASSERT_EQ(close(h), VYO_StatusOk);
        h = open(cfg(2)); // distances, amplitudes, flags
        Frame d = frame(h);
        ASSERT_EQ(close(h), VYO_StatusOk);
        ASSERT_NE(xyz, nullptr);
        ASSERT_NE(d, nullptr);
        // The checks below address channels by fixed index; these two assertions confirm the
        // layouts they rely on.
        ASSERT_EQ(d->channels[0]->id, VYO_ChannelIdDistance);
        ASSERT_EQ(xyz->channels[4]->id, VYO_ChannelIdFlags);
        size_t zeros = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) zeros += at<float>(*d->channels[0], r, c) == 0.0f ? 1 : 0;
        // 300 dark pixels plus 100 saturated ones make 400 zeros, so no pixel outside the patches
        // may read 0 m.
        EXPECT_EQ(zeros, options == nullptr ? 15u * 20u + 10u * 10u : 0u);
        for (const Pixel& p : cases) {
            SCOPED_TRACE(std::to_string(p.row) + "," + std::to_string(p.col));
            const uint32_t flag = options == nullptr ? p.flag : 0;
            const float distance = at<float>(*d->channels[0], p.row, p.col);
            const float amplitude = at<float>(*d->channels[1], p.row, p.col);
            EXPECT_EQ(at<uint32_t>(*d->channels[2], p.row, p.col), flag);
            EXPECT_EQ(at<uint32_t>(*xyz->channels[4], p.row, p.col), flag);
            const bool origin = at<float>(*xyz->channels[0], p.row, p.col) == 0.0f &&
                                at<float>(*xyz->channels[1], p.row, p.col) == 0.0f &&
                                at<float>(*xyz->channels[2], p.row, p.col) == 0.0f;
            EXPECT_EQ(origin, flag != 0);
            if (flag == 0) {
                EXPECT_GT(distance, 2.5f);
                EXPECT_LT(amplitude, 1000.0f);
            } else {
                EXPECT_EQ(distance, 0.0f);
                // Both patches read 0 m; the amplitude separates them, below 10 for too little
                // light and the fixed saturation value for too much.
                if (flag == USBCAM_ROOM_FLAG_LOW_SIGNAL) EXPECT_LT(amplitude, 10.0f);
                else EXPECT_EQ(amplitude, float(USBCAM_ROOM_SATURATED_AMPLITUDE));
            }
        }
    }
}

// Each frame carries when its transfer reached the host, by the real-time
// clock (some, wine's, tick coarser than the library's: one tick allowed).
TEST_F(UsbFrames, FramesCarryTheirHostArrivalTime) {
    using namespace std::chrono;
    auto now = [] {
        return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    };
    constexpr uint64_t coarseClockUs = 20000;
    VYO_Handle h = open(cfg(1));
    uint64_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = now();
        Frame f = frame(h);
        const uint64_t after = now();
        ASSERT_NE(f, nullptr);
        // The tolerance is added to the stamp instead of subtracted from the bound, which keeps
        // the unsigned arithmetic from going below zero.
        EXPECT_GE(f->hostTimeStamp + coarseClockUs, before);
        EXPECT_LE(f->hostTimeStamp, after + coarseClockUs);
        // Equal stamps are allowed, since a coarse clock may not tick between two frames.
        EXPECT_GE(f->hostTimeStamp, previous);
        previous = f->hostTimeStamp;
    }
}

// ---- the filter on simulated depth images ----

struct SceneContext {
    std::vector<uint16_t> codes = vyo::test::sceneCodes(5);
};

// Only distance blocks carry the test image; every other content is a constant 100. The context
// must point to a SceneContext that lives as long as frames are taken.
uint16_t scene(void* context, int content, uint32_t, int r, int c) {
    return content == 1 ? static_cast<SceneContext*>(context)->codes[std::size_t(r) * columns + c] : 100;
}

TEST_F(UsbFrames, FilterSettingsApplyAtTheNextFrameBitForBit) {
    SceneContext context;
    VYO_Handle h = open(cfg(1));
    usbcam_sim_set_scene(camera, scene, &context);
    const float scale = vyo::test::referenceDistanceScale(20000000);
    std::vector<float> plain(pixels);
    // Same conversion as the library's, one float product per pixel, because the comparisons below
    // are on bytes and allow no rounding difference.
    for (std::size_t p = 0; p < pixels; ++p) plain[p] = float(context.codes[p]) * scale;
    Frame unfiltered = frame(h);
    ASSERT_NE(unfiltered, nullptr);
    // Taken before any register is written, this shows that the filter is off after an open.
    EXPECT_EQ(std::memcmp(unfiltered->channels[0]->data, plain.data(), pixels * 4), 0);
    // Switches the filter on; register 486 below holds its window size. Each write must show in
    // the very next frame.
    writeRegister(h, 480, 1);
    for (uint32_t w : {3u, 5u, 7u}) {
        writeRegister(h, 486, w);
        std::vector<float> expected;
        // Starts from the unfiltered image each time, as the camera sends the same codes for every
        // frame. The reference is given the library's own cosine and sine, since other
        // implementations could differ in the last bit.
        ASSERT_TRUE(vyo::test::referenceBilateralFilter(plain, expected, rows, columns, 20.0f, 30.0f, int(w), 0.01f,
                                                        vyo::filterCos, vyo::filterSin));
        Frame f = frame(h);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::memcmp(f->channels[0]->data, expected.data(), pixels * 4), 0) << "w " << w;
    }
    // Changing to a coordinate mode with the filter still on must work on the open handle; only
    // the first channel's id is checked here, not the filtered coordinates.
    ASSERT_EQ(VYOsetFrameMode(h, 3), VYO_StatusOk);
    Frame xyz = frame(h);
    ASSERT_NE(xyz, nullptr);
    EXPECT_EQ(xyz->channels[0]->id, VYO_ChannelIdX);
}

} // namespace
} // namespace vyo::test::usb
