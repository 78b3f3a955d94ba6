// Frames from simulated Q410 cameras through the public interface: frame
// modes, header values, failures, calibration files, zFactors, the wiggling
// upload, VYOgetFrame's time-out and the capture thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "calibration_files.h"
#include "capture.h"
#include "default_directions.h"
#include "filter_math.h"
#include "images.h"
#include "reference.h"
#include "usb_instance.h"
#include "usb_sim_fixture.h"
#include "eventually.h"

namespace {

using namespace std::chrono_literals;
using vyo::test::columns;
using vyo::test::pixels;
using vyo::test::rows;

// Guards events, which the library's callback appends to while a test may be searching or clearing
// it.
std::mutex eventMutex;
std::vector<std::string> events;

// Copies the text into a string, so nothing here depends on how long the library keeps its buffer.
void VYO_CALL recordEvent(VYO_EventId, const char* text) {
    std::lock_guard lock(eventMutex);
    events.emplace_back(text);
}

// Matches a whole text, not a part of one, among all events since the last clear. A test that
// expects a message to be absent, or to come a second time, must clear the list first.
bool sawEvent(const std::string& text) {
    std::lock_guard lock(eventMutex);
    return std::find(events.begin(), events.end(), text) != events.end();
}

// VYOfreeFrame wants the address of a pointer; the parameter f serves as that pointer. A
// unique_ptr does not call its deleter for null, so a failed VYOgetFrame needs no special case.
struct FreeFrame {
    void operator()(VYO_Frame* f) const { VYOfreeFrame(&f); }
};
using Frame = std::unique_ptr<VYO_Frame, FreeFrame>;

// Reads one pixel by copying its bytes, so the byte buffer needs no particular alignment. Neither
// T nor the position is checked: T must fit the channel's dataFormat, or the offset is wrong as
// well as the value.
template <class T>
T at(const VYO_Channel& ch, int r, int c) {
    T v;
    std::memcpy(&v, ch.data + (std::size_t(r) * columns + c) * sizeof(T), sizeof v);
    return v;
}

// Gives each test one attached simulated camera, an empty event list and a folder of its own for
// calibration files. Tests open the camera themselves, because many of them test the open.
class UsbFrames : public usbtest::SimTest {
protected:
    std::filesystem::path dir;
    int camera = -1;

    // The base class goes first, since the camera is attached to the simulator it sets up. The
    // event list is global and would otherwise still hold the messages of the test before.
    void SetUp() override {
        SimTest::SetUp();
        {
            std::lock_guard lock(eventMutex);
            events.clear();
        }
        // The process id and test name keep test processes running side by side out of each
        // other's files.
        dir = std::filesystem::temp_directory_path() /
              ("usbframes_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A parameterised test's name contains a slash, as in ChannelsHeaderValuesAndPixels/Mode0,
        // so the path can have more than one new level.
        std::filesystem::create_directories(dir);
        camera = usbcam_sim_attach(4711);
    }
    // Ends the simulator session before the files that its cameras were configured from are
    // deleted.
    void TearDown() override {
        SimTest::TearDown();
        std::filesystem::remove_all(dir);
    }

    // Starts from the fixture's basic configuration and routes messages to recordEvent. Tests that
    // check at which level a message appears pass their own verbosity.
    VYO_Config cfg(VYO_FrameMode mode, uint8_t verbosity = 8) {
        VYO_Config c = config(0, mode);
        c.infoEvent = recordEvent;
        c.verbosity = verbosity;
        return c;
    }

    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete when the path is returned.
    std::string writeFile(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Checks the status without ending the test, and hands over ownership of the frame. Callers
    // that go on to use the frame must first assert that it is not null.
    Frame frame(VYO_Handle h, VYO_Status expect = VYO_StatusOk, uint32_t timeoutMs = 2000) {
        VYO_Frame* f = nullptr;
        EXPECT_EQ(VYOgetFrame(h, &f, timeoutMs), expect);
        return Frame(f);
    }

    // ASSERT returns from this helper alone: a failed write marks the test as failed, but the
    // caller carries on.
    static void writeRegister(VYO_Handle h, uint32_t address, uint32_t value) {
        ASSERT_EQ(VYOwriteRegister(h, address, &value, nullptr), VYO_StatusOk);
    }
};

// ---- frame modes from the simulator's default transfers ----

struct ModeCase {
    VYO_FrameMode mode;
    // The expected channels in the order in which the frame must list them.
    std::vector<VYO_ChannelId> ids;
};

class UsbFrameModes : public UsbFrames, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(UsbFrameModes, ChannelsHeaderValuesAndPixels) {
    const ModeCase& mc = GetParam();
    VYO_Handle h = open(cfg(mc.mode));
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    // The simulated pixel codes depend on the frame number, so the expected values below are
    // computed for the frame that really arrived.
    const uint32_t n = f->frameCounter;
    EXPECT_EQ(n, usbcam_sim_frame_counter(camera));
    // Frame 1, for example, is stamped (1000 + 25) * 1000 = 1025000.
    EXPECT_EQ(f->timeStamp, (1000 + 25 * n) * 1000u); // microseconds; 25 ms a frame at 40 frames/s
    EXPECT_EQ(f->temperature1, 25.0f);
    EXPECT_EQ(f->temperature3, 25.0f);
    // New firmware (date word 0x01092015): the version of register 56, 2.3.4.
    EXPECT_EQ(f->firmwareVersionMajor, 2);
    EXPECT_EQ(f->firmwareVersionMinor, 3);
    EXPECT_EQ(f->firmwareVersionNonFunc, 4);
    ASSERT_EQ(f->channelCount, mc.ids.size());
    const float scale = vyo::test::referenceDistanceScale(20000000);
    for (std::size_t i = 0; i < mc.ids.size(); ++i) {
        const VYO_Channel& ch = *f->channels[i];
        SCOPED_TRACE("channel " + std::to_string(i));
        EXPECT_EQ(ch.id, mc.ids[i]);
        EXPECT_EQ(ch.xRes, 160);
        EXPECT_EQ(ch.yRes, 120);
        EXPECT_EQ(ch.integrationTime, 1000u);
        EXPECT_EQ(ch.modulationFrequency, 20000000u);
        // Columns 0 and 159 of one row expose a mirrored image, (1, 0) a wrong row length, and
        // (119, 80) an image that ends early.
        for (auto [r, c] : {std::pair{0, 0}, std::pair{0, 159}, std::pair{1, 0}, std::pair{119, 80}}) {
            const std::size_t p = std::size_t(r) * columns + c;
            // The content number picks the kind of image: 1 distance, 2 amplitude, 3 raw image, 4
            // flags, 5 phase.
            auto code = [&](int content) { return usbcam_default_code(content, n, r, c); };
            switch (ch.id) {
            case VYO_ChannelIdDistance:
                EXPECT_EQ(ch.dataFormat, VYO_DataFormatFloat32);
                EXPECT_EQ(ch.unit, VYO_UnitMeter);
                // Exact equality holds only if the library rounds in the same steps: code to
                // float, then one multiplication by the ready-made scale.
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
                // The factor 1.0 stands for the z factor in force when no zFactors file is given;
                // ZFactorsScaleZOnly covers others.
                EXPECT_EQ(at<float>(ch, r, c), 1.0f * (float(code(1)) * scale * vyo::defaultDirectionZ[p]));
                break;
            case VYO_ChannelIdRawImage:
                EXPECT_EQ(ch.dataFormat, VYO_DataFormatUInt16);
                EXPECT_EQ(at<uint16_t>(ch, r, c), code(3));
                break;
            default: // the four phases of mode 7
                EXPECT_EQ(ch.dataFormat, VYO_DataFormatUInt16);
                EXPECT_EQ(at<uint16_t>(ch, r, c), code(5));
                break;
            }
        }
    }
}

// Mode 5 is left out because VYOgetFrame refuses it, as UnsupportedStoredModeTouchesNoCamera
// checks. Modes 0 and 2 agree on the default transfer; the layouts below show where they differ.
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
    // Content code of each block, in the order in which the blocks lie in the transfer.
    std::vector<int> codes;
    VYO_Status status;
    // Left empty where status is an error, since no frame comes back then.
    std::vector<VYO_ChannelId> ids;
};

class UsbBlockLayouts : public UsbFrames, public ::testing::WithParamInterface<LayoutCase> {};

// The layout is changed after the open, so the open itself sees the default transfers. The
// time-out of 0 allows a single attempt, which keeps the refused layouts from being retried.
TEST_P(UsbBlockLayouts, ChannelsFromTheBlocks) {
    const LayoutCase& lc = GetParam();
    VYO_Handle h = open(cfg(lc.mode));
    ASSERT_EQ(usbcam_sim_set_block_layout(camera, lc.codes.data(), int(lc.codes.size())), 0);
    Frame f = frame(h, lc.status, 0);
    if (lc.status != VYO_StatusOk) {
        EXPECT_EQ(f, nullptr);
        return;
    }
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->channelCount, lc.ids.size());
    for (std::size_t i = 0; i < lc.ids.size(); ++i) EXPECT_EQ(f->channels[i]->id, lc.ids[i]) << i;
}

// Mode 2 puts its channels in a fixed order whatever the order of the blocks, and modes 1 and 7
// refuse a transfer with the wrong number of blocks. Mode 0 takes what it finds: {1, 2, 4, 5}
// gives four channels, code 7 is passed over, and {5, 1} gives the phase but no distance.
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
    // With this date word the version is a fixed 1.0.0 instead of the 2.3.4 that the default
    // transfers lead to.
    usbcam_sim_set_header_word(camera, 2, 0x15072014);
    // Word 16 affects temperature1 alone: 8176 reads as -1.0, while temperature2 stays at 25.0.
    usbcam_sim_set_header_word(camera, 16, 8176);
    usbcam_sim_set_header_word(camera, 107, 5000000);
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->firmwareVersionMajor, 1);
    EXPECT_EQ(f->firmwareVersionMinor, 0);
    EXPECT_EQ(f->firmwareVersionNonFunc, 0);
    EXPECT_EQ(f->temperature1, -1.0f);
    EXPECT_EQ(f->temperature2, 25.0f);
    // The microsecond stamp wraps at 32 bits: 5000000 ms is 5000000000 us, and less 4294967296
    // that leaves 705032704.
    EXPECT_EQ(f->timeStamp, 705032704u);
}

// The camera's clock runs in milliseconds (the frame gets microseconds):
// consecutive frames are one frame period apart at any frame rate.
TEST_F(UsbFrames, TimeStampsStepByTheFramePeriod) {
    VYO_Handle h = open(cfg(1));
    for (auto [fps, stepUs] : {std::pair{40.0f, 25000u}, {10.0f, 100000u}, {25.0f, 40000u}}) {
        ASSERT_EQ(VYOsetFrameRate(h, fps), VYO_StatusOk);
        // The two declarators are evaluated from left to right, so a is the earlier frame.
        Frame a = frame(h), b = frame(h);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Checked before the stamps, because a skipped frame would double the step and look like a
        // clock error.
        EXPECT_EQ(b->frameCounter, a->frameCounter + 1) << fps;
        EXPECT_EQ(b->timeStamp - a->timeStamp, stepUs) << fps;
    }
}

// Full scale for the distance image and 1 for the others, so a mix-up of the two channels shows as
// a tiny distance.
uint16_t fullScale(void*, int content, uint32_t, int, int) { return content == 1 ? 65535 : 1; }

TEST_F(UsbFrames, FullScaleAt20MHzIsTheUnambiguousRange) {
    VYO_Handle h = open(cfg(1));
    usbcam_sim_set_scene(camera, fullScale, nullptr);
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    // Compares with a few units of tolerance, since the scale is rounded before it is multiplied
    // by 65535 again.
    EXPECT_FLOAT_EQ(at<float>(*f->channels[0], 0, 0), 7.494811f);
    EXPECT_FLOAT_EQ(at<float>(*f->channels[0], 119, 159), 7.494811f);
}

// ---- failures ----

TEST_F(UsbFrames, UnsupportedStoredModeTouchesNoCamera) {
    VYO_Handle h = open(cfg(1, 5));
    for (VYO_FrameMode bad : {5, 9, -1}) {
        // Puts the mode straight into the instance instead of going through VYOsetFrameMode. The
        // object returned by enterInstance is a temporary and is gone before VYOgetFrame is
        // called.
        vyo::usb::enterInstance(h)->frameMode.store(bad);
        const int before = usbtest::bulkTransferCount();
        frame(h, VYO_StatusIllegalOperation, 0);
        // An unchanged count shows that the mode is checked before anything is sent to the camera.
        EXPECT_EQ(usbtest::bulkTransferCount(), before);
        // The event must match letter for letter, so the wording and the double space here follow
        // the library's message.
        EXPECT_TRUE(sawEvent("VYOgetFrame: frame mode nor supported  (" + std::to_string(bad) + ")"));
    }
}

struct FaultCase {
    const char* name;
    usbcam_fault_kind kind;
    // Endpoint, skip and value go to the simulator unchanged; what value means depends on the kind
    // of fault.
    int endpoint;
    unsigned skip;
    int value;
    VYO_Status status;
    const char* event;
};

class UsbFrameFaults : public UsbFrames, public ::testing::WithParamInterface<FaultCase> {};

// Runs each fault at verbosity 4 and 5. The status must be the same at both, while the message
// appears from level 5 on.
TEST_P(UsbFrameFaults, StatusAndReport) {
    const FaultCase& fc = GetParam();
    for (uint8_t verbosity : {4, 5}) {
        VYO_Handle h = open(cfg(1, verbosity));
        {
            std::lock_guard lock(eventMutex);
            events.clear();
        }
        ASSERT_EQ(usbcam_sim_inject_fault(camera, fc.kind, fc.endpoint, fc.skip, fc.value), 0);
        frame(h, fc.status, 0);
        EXPECT_EQ(sawEvent(fc.event), verbosity >= 5) << int(verbosity);
        // The next call starts afresh.
        usbcam_sim_clear_faults(camera);
        // Shows that a failed call leaves nothing behind that spoils the next one.
        EXPECT_NE(frame(h), nullptr);
        // Closed inside the loop, because the next round opens the same camera again with the
        // other verbosity.
        close(h);
    }
}

// The number in brackets is the internal result, which is coarser as a public status: a failed
// register read (-3) and a refused data read (-12) both become a communication error, and -9
// becomes a time-out.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbFrameFaults,
    ::testing::Values(
        FaultCase{"RegisterReadFails", USBCAM_FAULT_FAIL_TRANSFER, 0x06, 0, 0, VYO_StatusCommunicationError,
                  "VYOgetFrame: error reading register  (-3)"},
        FaultCase{"ShortFrame", USBCAM_FAULT_SHORT_FRAME, 0, 0, 100, VYO_StatusTimeOut,
                  "VYOgetFrame: error getting frame  (-9)"},
        FaultCase{"DataReadRefused", USBCAM_FAULT_STATUS_CODE, 0, 1, 3, VYO_StatusCommunicationError,
                  "VYOgetFrame: error getting frame  (-12)"},
        FaultCase{"DataTransferFails", USBCAM_FAULT_FAIL_TRANSFER, 0x82, 0, 0, VYO_StatusTimeOut,
                  "VYOgetFrame: error getting frame  (-9)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbFrames, GetFrameTimeOut) {
    VYO_Handle h = open(cfg(1));
    // Transfers of two blocks never make a mode-1 frame.
    const int codes[] = {1, 2};
    usbcam_sim_set_block_layout(camera, codes, 2);
    usbcam_sim_clear_events();
    frame(h, VYO_StatusUnexpectedDataFormat, 0);
    // Each attempt reads register 3 once, so the list of register reads doubles as a count of
    // attempts.
    EXPECT_EQ(usbtest::registerReads(), std::vector<int>{3}); // exactly one attempt
    const auto t0 = std::chrono::steady_clock::now();
    // With a time-out the call keeps trying, and at the end it returns the status of the failed
    // attempts, not VYO_StatusTimeOut.
    frame(h, VYO_StatusUnexpectedDataFormat, 60);
    // The library's tick counts whole milliseconds, so allow for one.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 59ms);
    // One read came from the call before, so more than two means that the 60 ms call tried at
    // least twice.
    EXPECT_GT(usbtest::registerReads().size(), 2u);
    // A handle of 0 fails every attempt until the time-out.
    const auto t1 = std::chrono::steady_clock::now();
    VYO_Frame* f = nullptr;
    EXPECT_EQ(VYOgetFrame(nullptr, &f, 30), VYO_StatusInvalidParameter);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 29ms);
    // A null frame pointer gives the same status as a null handle; the time-out of 0 keeps the
    // check short.
    EXPECT_EQ(VYOgetFrame(h, nullptr, 0), VYO_StatusInvalidParameter);
}

// The largest time-out must not overflow the deadline. In 32 bits a start tick of 1000 plus
// 4294967295 would wrap to 999, already past, and the call would give up after its first failure.
TEST_F(UsbFrames, LongestTimeOutWaitsForTheFrame) {
    VYO_Handle h = open(cfg(1));
    const int codes[] = {1, 2};
    usbcam_sim_set_block_layout(camera, codes, 2); // no mode-1 frame for now
    usbcam_sim_clear_events();
    // Written by the waiting thread and read after join, which orders the two accesses, so it need
    // not be atomic.
    VYO_Status status = VYO_StatusRuntimeError;
    std::thread waiter([&] {
        VYO_Frame* f = nullptr;
        status = VYOgetFrame(h, &f, 0xFFFFFFFFu);
        VYOfreeFrame(&f);
    });
    // Once a few attempts have failed, the camera sends whole frames again.
    vyo::test::eventually([] { return usbtest::registerReads().size() >= 3; });
    // A null layout of length 0 brings back the default transfers, which do make a mode-1 frame.
    usbcam_sim_set_block_layout(camera, nullptr, 0);
    waiter.join();
    EXPECT_EQ(status, VYO_StatusOk);
}

// ---- calibration data ----

std::string calibrationFile(uint16_t version, uint16_t divisor, std::size_t size = 115250) {
    // A complete file is a 50-byte header and three 16-bit values for each of 19200 pixels: 50 + 6
    // * 19200 = 115250. Bytes that are not set below stay zero.
    std::string b(size, '\0');
    auto put = [&](std::size_t at, uint16_t v) {
        // Drops values that would run past the end, so the same code can make a file that is too
        // short.
        if (at + 1 >= b.size()) return;
        // Low byte first: the version 1 is stored as 01 00.
        b[at] = char(v & 0xFF);
        b[at + 1] = char(v >> 8);
    };
    put(0, 0xF011);
    put(2, 0xB1AD);
    put(4, version);
    put(10, 160);
    put(12, 120);
    // The stored directions are divided by this number, so 6000 with a divisor of 10000 means 0.6.
    put(16, divisor);
    for (std::size_t p = 0; p < pixels; ++p) {
        put(50 + 6 * p, 6000);                     // X 0.6
        // The value is signed: -1000 is stored as 64536, the bytes 18 FC. Reading it as unsigned
        // would give a Y of about 6.45.
        put(52 + 6 * p, uint16_t(int16_t(-1000))); // Y -0.1
        put(54 + 6 * p, 8000);                     // Z 0.8
    }
    return b;
}

TEST_F(UsbFrames, CustomCalibrationScalesTheDistances) {
    VYO_Config c = cfg(3);
    const std::string path = writeFile("lens.bin", calibrationFile(1, 10000));
    // The configuration holds a bare pointer, so path has to live until the open is done.
    c.calibFileName = path.c_str();
    VYO_Handle h = open(c);
    EXPECT_TRUE(sawEvent(path));
    EXPECT_TRUE(sawEvent("VYOopen: custom lens calibration file applied"));
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    const float scale = vyo::test::referenceDistanceScale(20000000);
    const uint32_t n = f->frameCounter;
    for (auto [r, c2] : {std::pair{0, 0}, std::pair{60, 80}, std::pair{119, 159}}) {
        const float d = float(usbcam_default_code(1, n, r, c2)) * scale;
        // The quotient is formed first and then multiplied by the distance; d * 6000 / 10000 could
        // differ in the last bit.
        EXPECT_EQ(at<float>(*f->channels[0], r, c2), d * (6000.0f / 10000.0f));
        EXPECT_EQ(at<float>(*f->channels[1], r, c2), d * (-1000.0f / 10000.0f));
        EXPECT_EQ(at<float>(*f->channels[2], r, c2), 1.0f * (d * (8000.0f / 10000.0f)));
    }
}

TEST_F(UsbFrames, DefaultCalibrationKeepsTheDistance) {
    VYO_Handle h = open(cfg(3));
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    const float scale = vyo::test::referenceDistanceScale(20000000);
    // A step of 97 shares no factor with 160, so the 198 pixels tested are spread over the columns
    // instead of repeating a few.
    for (std::size_t p = 0; p < pixels; p += 97) {
        const int r = int(p / columns), c = int(p % columns);
        const double d = float(usbcam_default_code(1, f->frameCounter, r, c)) * scale;
        const double x = at<float>(*f->channels[0], r, c), y = at<float>(*f->channels[1], r, c),
                     z = at<float>(*f->channels[2], r, c);
        // The default directions have length 1, so the point lies as far away as the measured
        // distance. The tolerance grows with d, with a small constant for distances near zero.
        EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), d, 1e-4 * d + 1e-6) << p;
    }
}

struct BadCalibration {
    const char* name;
    std::string bytes; // empty: no file at all
    VYO_Status status;
    const char* event;
    // The default lets the rows for ordinary files leave this out.
    bool directory = false; // the test's folder instead of a file
};

TEST_F(UsbFrames, CalibrationFileErrors) {
    // Each bad file differs from a good one in a single point: the version, one missing byte, or a
    // divisor of 0.
    const BadCalibration cases[] = {
        {"missing", "", VYO_StatusInvalidParameter, "VYOopen: Could not open calibration file!"},
        {"version2", calibrationFile(2, 10000), VYO_StatusInvalidParameter, "VYOopen: Invalid calibration file"},
        {"short", calibrationFile(1, 10000, 115249), VYO_StatusInvalidParameter, "VYOopen: Invalid calibration file"},
        {"divisor0", calibrationFile(1, 0), VYO_StatusInvalidParameter, "VYOopen: Invalid calibration file"},
#if defined(_WIN32)
        // Windows does not open a directory as a file: the outcome of a missing file.
        {"directory", "", VYO_StatusInvalidParameter, "VYOopen: Could not open calibration file!", true},
#else
        // Opens, but reads nothing (and its size may read as nearly 2^63).
        {"directory", "", VYO_StatusRuntimeError, "VYOopen: Error reading calibration file", true},
#endif
    };
    for (const BadCalibration& bc : cases) {
        SCOPED_TRACE(bc.name);
        VYO_Config c = cfg(3);
        // The directory flag is looked at first, because that row has empty bytes too and would
        // otherwise count as a missing file.
        const std::string path = bc.directory       ? dir.string()
                                 : bc.bytes.empty() ? (dir / "none.bin").string()
                                                    : writeFile("bad.bin", bc.bytes);
        c.calibFileName = path.c_str();
        // Starts as a value that is not null, so the null found afterwards must have been written
        // by VYOopen.
        VYO_Handle h = reinterpret_cast<VYO_Handle>(1);
        EXPECT_EQ(VYOopen(&c, &h), bc.status);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(sawEvent(bc.event));
        // A failed open has to give its slot back.
        EXPECT_EQ(usbtest::slotsInUse(), 0);
    }
}

// Writes a comment line and then one factor a line: 1.0 at even positions and the given value at
// odd ones. The alternation shows whether factors land on the right pixels.
std::string zFactors(std::size_t count, float value = 1.0f) {
    std::string s = "# zFactors\n";
    for (std::size_t i = 0; i < count; ++i) s += (i % 2 ? std::to_string(value) : "1.0") + std::string("\n");
    return s;
}

TEST_F(UsbFrames, ZFactorsScaleZOnly) {
    VYO_Config c = cfg(3);
    const std::string path = writeFile("z.txt", zFactors(19200, 0.5f));
    c.zFactorsFileName = path.c_str();
    VYO_Handle h = open(c);
    EXPECT_TRUE(sawEvent("zFactors loaded"));
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    const float scale = vyo::test::referenceDistanceScale(20000000);
    for (int col : {0, 1, 2, 3}) {
        // Row 60 begins at pixel 9600, so columns 0 and 2 are even and keep the factor 1.0, while
        // columns 1 and 3 get 0.5.
        const std::size_t p = 60 * columns + col;
        const float d = float(usbcam_default_code(1, f->frameCounter, 60, col)) * scale;
        const float factor = p % 2 ? 0.5f : 1.0f;
        EXPECT_EQ(at<float>(*f->channels[0], 60, col), d * vyo::defaultDirectionX[p]);
        EXPECT_EQ(at<float>(*f->channels[1], 60, col), d * vyo::defaultDirectionY[p]);
        EXPECT_EQ(at<float>(*f->channels[2], 60, col), factor * (d * vyo::defaultDirectionZ[p]));
    }
}

TEST_F(UsbFrames, ZFactorsFileErrors) {
    // Two cases miss the right count by one. The case with the blank line has 100 + 19100 = 19200
    // factors, so its -16 cannot come from the count.
    struct Case {
        const char* name;
        std::string text; // empty: no file
        uint8_t verbosity;
        std::string event;
    } cases[] = {
        {"tooFew", zFactors(19199), 3, "Error: zFactors not loaded  (-1)"},
        {"tooMany", zFactors(19201), 3, "Error: zFactors not loaded  (-1)"},
        {"emptyLine", zFactors(100) + "\n" + zFactors(19100), 3, "Error: zFactors not loaded  (-16)"},
        {"missing", "", 2, "restoreZFactors(): Could not open file " + (dir / "none.txt").string() + "  (2)"},
    };
    for (const Case& zc : cases) {
        SCOPED_TRACE(zc.name);
        VYO_Config c = cfg(1, zc.verbosity);
        const std::string path = zc.text.empty() ? (dir / "none.txt").string() : writeFile("z.txt", zc.text);
        c.zFactorsFileName = path.c_str();
        VYO_Handle h = nullptr;
        EXPECT_EQ(VYOopen(&c, &h), VYO_StatusInvalidParameter);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(sawEvent(zc.event));
        EXPECT_EQ(usbtest::slotsInUse(), 0);
    }
}

TEST_F(UsbFrames, WigglingUploadAndCommit) {
    VYO_Config c = cfg(1, 3);
    // The explicit length makes the file exactly five bytes, without the terminating zero.
    const std::string path = writeFile("wiggle.bin", std::string("\x11\x22\x33\x44\x55", 5));
    c.wigglingFileName = path.c_str();
    usbcam_sim_clear_events();
    VYO_Handle h = open(c);
    EXPECT_TRUE(sawEvent("Wiggling correction loaded"));
    uint8_t payload[64] = {};
    ASSERT_EQ(usbcam_sim_get_upload(camera, 16, payload, sizeof payload), 32u);
    // The five bytes are filled up with zeros to eight entries of four bytes: the value, then its
    // index, both 16 bits with the low byte first. Thus 0x33 at index 2 becomes 33 00 02 00.
    const uint8_t expected[32] = {0x11, 0, 0, 0, 0x22, 0, 1, 0, 0x33, 0, 2, 0, 0x44, 0, 3, 0,
                                  0x55, 0, 4, 0, 0,    0, 5, 0, 0,    0, 6, 0, 0,    0, 7, 0};
    EXPECT_EQ(std::memcmp(payload, expected, 32), 0);
    bool header = false;
    // Picks the upload's header out of all commands sent during the open; the header flag makes
    // sure that one was found.
    for (const auto& w : usbtest::commandWrites())
        if (w.size() == 12 && w[4] == 0x10 && w[7] == 0x13) {
            header = true;
            // The length counts this 12-byte command and the 32 bytes of payload.
            EXPECT_EQ(w[0] | (w[1] << 8) | (w[2] << 16) | (w[3] << 24), 44);
            EXPECT_EQ(w[11], 16);
        }
    EXPECT_TRUE(header);
    EXPECT_EQ(usbcam_sim_commit_count(camera, 16), 0); // the upload does not store it
    const int writesBefore = int(usbtest::commandWrites().size());
    writeRegister(h, 257, 1);
    // Writing register 257 is what stores the table uploaded earlier.
    EXPECT_EQ(usbcam_sim_commit_count(camera, 16), 1);
    EXPECT_EQ(int(usbtest::commandWrites().size()), writesBefore + 3); // three flash commands, no payload

    VYO_Config bad = cfg(1, 3);
    const std::string missing = (dir / "none.bin").string();
    bad.wigglingFileName = missing.c_str();
    // A second camera for the opens that follow, as h still holds the first.
    usbcam_sim_attach(4712);
    VYO_Handle h2 = nullptr;
    EXPECT_EQ(VYOopen(&bad, &h2), VYO_StatusInvalidParameter);
    EXPECT_TRUE(sawEvent("Error: wiggling correction not loaded  (-6)"));

    // A directory opens as a file whose size reads as nearly 2^63 on some
    // file systems: no table, and the open fails the same way.
    {
        // Both failures report the same text, so the first one must be cleared for the second to
        // prove anything.
        std::lock_guard lock(eventMutex);
        events.clear();
    }
    const std::string folder = dir.string();
    bad.wigglingFileName = folder.c_str();
    EXPECT_EQ(VYOopen(&bad, &h2), VYO_StatusInvalidParameter);
    EXPECT_EQ(h2, nullptr);
    EXPECT_TRUE(sawEvent("Error: wiggling correction not loaded  (-6)"));
}

TEST_F(UsbFrames, UploadFileReadingAndTransferResults) {
    std::vector<uint8_t> buffer;
    // The helpers are called directly to see their own result codes, which VYOopen reduces to a
    // status.
    EXPECT_EQ(vyo::usb::readUploadFile((dir / "none.bin").string().c_str(), buffer), -4);
    const std::string path = writeFile("five.bin", "abcde");
    ASSERT_EQ(vyo::usb::readUploadFile(path.c_str(), buffer), 0);
    // The content is padded with zeros to a multiple of eight: five bytes become eight.
    EXPECT_EQ(buffer, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    // The file is fine in both calls; -20 is about the slot, once for index 10 and once for a slot
    // without an open camera.
    EXPECT_EQ(vyo::usb::transferCalibrationFile(10, path.c_str(), true, false), -20);
    EXPECT_EQ(vyo::usb::transferCalibrationFile(0, path.c_str(), true, false), -20); // no camera open
    VYO_Handle h = open(cfg(1));
    const uint32_t slot = vyo::usb::enterInstance(h)->slotIndex;
    EXPECT_EQ(vyo::usb::transferCalibrationFile(slot, (dir / "none.bin").string().c_str(), true, false), -4);
    // This fault is used up by the next transfer, which is why the one after it succeeds without
    // clearing.
    usbcam_sim_inject_fault(camera, USBCAM_FAULT_STATUS_CODE, 0, 0, 3);
    EXPECT_EQ(vyo::usb::transferCalibrationFile(slot, path.c_str(), true, false), -12);
    // The last argument asks for the table to be stored as well, hence the one commit counted
    // below.
    EXPECT_EQ(vyo::usb::transferCalibrationFile(slot, path.c_str(), true, true), 0);
    EXPECT_EQ(usbcam_sim_commit_count(camera, 16), 1);
}

// ---- the filter on simulated depth images ----

struct SceneContext {
    // Made once with a fixed seed, so each frame shows the same scene and the test can compute the
    // expected distances in advance.
    std::vector<uint16_t> codes = vyo::test::sceneCodes(5);
};

// Returns the stored scene for the distance image, whatever the frame number, and a constant 100
// for the rest. The context must point to a live SceneContext while the simulator produces frames.
uint16_t scene(void* context, int content, uint32_t, int r, int c) {
    return content == 1 ? static_cast<SceneContext*>(context)->codes[std::size_t(r) * columns + c] : 100;
}

TEST_F(UsbFrames, FilterSettingsApplyAtTheNextFrameBitForBit) {
    SceneContext context;
    VYO_Handle h = open(cfg(1));
    usbcam_sim_set_scene(camera, scene, &context);
    const float scale = vyo::test::referenceDistanceScale(20000000);
    std::vector<float> plain(pixels);
    for (std::size_t p = 0; p < pixels; ++p) plain[p] = float(context.codes[p]) * scale;
    Frame unfiltered = frame(h);
    ASSERT_NE(unfiltered, nullptr);
    // The plain distances are checked first, so a difference further down is due to the filter and
    // not to its input.
    EXPECT_EQ(std::memcmp(unfiltered->channels[0]->data, plain.data(), pixels * 4), 0);
    // Register 480 switches the filter on and 486 sets its window; both are written while the
    // camera is open and must count from the next frame.
    writeRegister(h, 480, 1);
    for (uint32_t w : {3u, 5u, 7u}) {
        writeRegister(h, 486, w);
        std::vector<float> expected;
        // The sigmas 20 and 30 and the tolerance 0.01 are not written to the camera, so they must
        // equal the library's defaults. The reference gets the library's own cos and sin, which
        // leaves the filter's arithmetic as the one thing compared.
        ASSERT_TRUE(vyo::test::referenceBilateralFilter(plain, expected, rows, columns, 20.0f, 30.0f, int(w), 0.01f,
                                                        vyo::filterCos, vyo::filterSin));
        Frame f = frame(h);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::memcmp(f->channels[0]->data, expected.data(), pixels * 4), 0) << "w " << w;
    }
    // The filter stays on here, so this also runs it ahead of the conversion to coordinates.
    ASSERT_EQ(VYOsetFrameMode(h, 3), VYO_StatusOk);
    Frame xyz = frame(h);
    ASSERT_NE(xyz, nullptr);
    EXPECT_EQ(xyz->channels[0]->id, VYO_ChannelIdX);
}

// ---- the capture thread ----

std::atomic<int> arrived{0}, arrivedEx{0};
// Shared between the test and the capture thread, hence atomic.
std::atomic<bool> closed{false}, lateCallback{false};
std::atomic<VYO_Handle> exHandle{nullptr};
// Holds 1 until onFrameEx has made its call.
std::atomic<int> firstCallStatus{1};
std::mutex arrivalMutex;
std::condition_variable arrival;

// Counts frames. The flag lateCallback serves for two errors, a call after the close and a null or
// empty frame, so the test has one thing to check.
void VYO_CALL onFrame(VYO_Frame* f) {
    if (closed.load()) lateCallback = true;
    if (f == nullptr || f->channelCount == 0) lateCallback = true;
    ++arrived;
    arrival.notify_all();
}
void VYO_CALL onFrameEx(VYO_Handle h, VYO_Frame*) {
    // The very first frame may already use its handle.
    if (arrivedEx.load() == 0) {
        uint32_t integrationTime = 0;
        firstCallStatus = VYOgetIntegrationTime(h, &integrationTime);
    }
    // Stored before the count goes up, so a test that has seen the count also sees the handle.
    exHandle = h;
    ++arrivedEx;
    arrival.notify_all();
}

// Waits up to 20 seconds and returns the last answer of done, which is asked again at each
// notification. The condition may lock seenMutex while arrivalMutex is held; the callbacks do not
// take arrivalMutex, so the two cannot deadlock.
bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(arrivalMutex);
    return arrival.wait_for(lock, 20s, done);
}

TEST_F(UsbFrames, CaptureThreadFeedsBothCallbacksUntilClose) {
    // These are globals, so a repeated run in the same process would start with the old counts.
    arrived = 0, arrivedEx = 0, closed = false, lateCallback = false, firstCallStatus = 1;
    VYO_Config c = cfg(1);
    c.frameArrived = onFrame;
    c.frameArrivedEx = onFrameEx;
    VYO_Handle h = open(c);
    EXPECT_TRUE(waitFor([] { return arrived.load() >= 3 && arrivedEx.load() >= 3; }));
    EXPECT_EQ(exHandle.load(), h);
    EXPECT_EQ(firstCallStatus.load(), VYO_StatusOk);
    EXPECT_EQ(close(h), VYO_StatusOk);
    // Set after close has returned; from then on a callback would mark itself as late.
    closed = true;
    const int after = arrived.load();
    EXPECT_FALSE(lateCallback.load());
    EXPECT_EQ(arrived.load(), after);
}

// VYOgetFrame competes with the capture thread while the settings change:
// every frame is whole and consistent, and no frame is delivered twice.
std::mutex seenMutex;
// A multiset, because a plain set would swallow the duplicates this test looks for.
std::multiset<uint32_t> seen;
std::atomic<int> badFrames{0};

// A frame built half under one mode and half under another could show a different number of
// channels.
bool consistent(const VYO_Frame& f) {
    const int n = f.channelCount;
    return n == 2 || n == 3; // mode 1, or modes 0 and 3
}

// Runs on the capture thread and files its frames in the same multiset as the test's own
// VYOgetFrame calls, so a frame given to both shows up twice.
void VYO_CALL recordFrame(VYO_Frame* f) {
    if (!consistent(*f)) ++badFrames;
    std::lock_guard lock(seenMutex);
    seen.insert(f->frameCounter);
    arrival.notify_all();
}

TEST_F(UsbFrames, GetFrameRacesTheCaptureThreadWhileSettingsChange) {
    {
        std::lock_guard lock(seenMutex);
        seen.clear();
    }
    badFrames = 0;
    VYO_Config c = cfg(1, 0);
    c.frameArrived = recordFrame;
    VYO_Handle h = open(c);
    std::atomic<bool> stop{false};
    std::thread settings([&] {
        // The filter switch has a period of 2 and the mode and window (3, 5, 7) a period of 3, so
        // the combinations repeat after six rounds.
        const VYO_FrameMode modes[] = {1, 3, 0};
        for (int i = 0; !stop.load(); ++i) {
            VYOsetFrameMode(h, modes[i % 3]);
            uint32_t on = i % 2, w = 3 + 2 * (i % 3);
            VYOwriteRegister(h, 480, &on, nullptr);
            VYOwriteRegister(h, 486, &w, nullptr);
        }
    });
    int own = 0;
    for (int i = 0; i < 40; ++i) {
        VYO_Frame* f = nullptr;
        // A failed call is not counted as an error, since the capture thread may take the frames;
        // the test asks below that at least one call succeeded.
        if (VYOgetFrame(h, &f, 1000) == VYO_StatusOk) {
            ++own;
            if (!consistent(*f)) ++badFrames;
            std::lock_guard lock(seenMutex);
            // Noted before the frame is freed, while its counter can still be read.
            seen.insert(f->frameCounter);
            VYOfreeFrame(&f);
        }
    }
    EXPECT_TRUE(waitFor([] {
        std::lock_guard lock(seenMutex);
        // The loop above adds at most 40 frames, so more than 45 means that the capture thread
        // delivered at least six.
        return seen.size() > 45;
    }));
    stop = true;
    // The settings thread uses the handle, so it has to finish before the close.
    settings.join();
    EXPECT_EQ(close(h), VYO_StatusOk);
    EXPECT_GT(own, 0);
    EXPECT_EQ(badFrames.load(), 0);
    std::lock_guard lock(seenMutex);
    // Each number that was seen must occur exactly once. Gaps are allowed, as frames may be
    // dropped.
    for (uint32_t n : seen) EXPECT_EQ(seen.count(n), 1u) << "frame " << n << " delivered twice";
}

} // namespace
