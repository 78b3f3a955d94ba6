// The files a Q410 handle reads when it opens: the lens calibration, the
// zFactors and the wiggling table (uploaded and committed), with their
// errors, seen in the frames and the info events of a simulated camera.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "usb/calibration_files.h"
#include "usbframes/default_directions.h"
#include "testkit/reference.h"
#include "usb_frames_fixture.h"
#include "usb/usb_instance.h"

namespace vyo::test::usb {
namespace {

// Builds a calibration file of little-endian 16-bit words: a 50-byte header, then X, Y and Z for
// each pixel. For 160 x 120 pixels that is 50 + 6 * 19200 = 115250 bytes, the default size.
std::string calibrationFile(uint16_t version, uint16_t divisor, std::size_t size = 115250) {
    std::string b(size, '\0');
    auto put = [&](std::size_t at, uint16_t v) {
        // Skips a word that does not fit completely. With size 115249 the last Z would start at
        // 115248 and need byte 115249, so it is left out and the file is just one byte short.
        if (at + 1 >= b.size()) return;
        b[at] = char(v & 0xFF);
        b[at + 1] = char(v >> 8);
    };
    put(0, 0xF011);
    put(2, 0xB1AD);
    put(4, version);
    put(10, 160);
    put(12, 120);
    put(16, divisor);
    // The squares of 0.6, -0.1 and 0.8 add up to 1.01, so this is not quite a unit vector. A
    // reader that normalised the directions would fail the exact comparisons in the test below.
    for (std::size_t p = 0; p < pixels; ++p) {
        put(50 + 6 * p, 6000);                     // X 0.6
        // The double cast stores the negative number in two's complement: -1000 becomes 0xFC18.
        put(52 + 6 * p, uint16_t(int16_t(-1000))); // Y -0.1
        put(54 + 6 * p, 8000);                     // Z 0.8
    }
    return b;
}

TEST_F(UsbFrames, CustomCalibrationScalesTheDistances) {
    VYO_Config c = cfg(3);
    const std::string path = writeFile("lens.bin", calibrationFile(1, 10000));
    // The config holds a bare pointer, so path must outlive the call that opens the camera.
    c.calibFileName = path.c_str();
    VYO_Handle h = open(c);
    EXPECT_TRUE(sawEvent(path));
    EXPECT_TRUE(sawEvent("VYOopen: custom lens calibration file applied"));
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    const float scale = vyo::test::referenceDistanceScale(20000000);
    // The simulated distance codes depend on the frame counter, so the expected values are
    // computed for the frame that actually arrived.
    const uint32_t n = f->frameCounter;
    // Two opposite corners and the middle of the image.
    for (auto [r, c2] : {std::pair{0, 0}, std::pair{60, 80}, std::pair{119, 159}}) {
        const float d = float(usbcam_default_code(1, n, r, c2)) * scale;
        // The floats are compared exactly, so the expected value repeats the order of the
        // operations: first the quotient in float, then the product. Regrouping it could change
        // the last bit.
        EXPECT_EQ(at<float>(*f->channels[0], r, c2), d * (6000.0f / 10000.0f));
        EXPECT_EQ(at<float>(*f->channels[1], r, c2), d * (-1000.0f / 10000.0f));
        // The 1.0f stands where a z factor would be multiplied in; none is loaded here.
        EXPECT_EQ(at<float>(*f->channels[2], r, c2), 1.0f * (d * (8000.0f / 10000.0f)));
    }
    // The arrays went with the handle: the next one on the camera has the defaults.
    f.reset();
    ASSERT_EQ(close(h), VYO_StatusOk);
    h = open(cfg(3));
    f = frame(h);
    ASSERT_NE(f, nullptr);
    const std::size_t p = 60 * columns + 80;
    const float d = float(usbcam_default_code(1, f->frameCounter, 60, 80)) * scale;
    EXPECT_EQ(at<float>(*f->channels[0], 60, 80), d * vyo::defaultDirectionX[p]);
    EXPECT_EQ(at<float>(*f->channels[2], 60, 80), 1.0f * (d * vyo::defaultDirectionZ[p]));
}

TEST_F(UsbFrames, DefaultCalibrationKeepsTheDistance) {
    VYO_Handle h = open(cfg(3));
    Frame f = frame(h);
    ASSERT_NE(f, nullptr);
    const float scale = vyo::test::referenceDistanceScale(20000000);
    // A step of 97 shares no factor with the 160 columns, so the roughly 200 samples spread over
    // the columns instead of staying in a few.
    for (std::size_t p = 0; p < pixels; p += 97) {
        const int r = int(p / columns), c = int(p % columns);
        const double d = float(usbcam_default_code(1, f->frameCounter, r, c)) * scale;
        const double x = at<float>(*f->channels[0], r, c), y = at<float>(*f->channels[1], r, c),
                     z = at<float>(*f->channels[2], r, c);
        // The default directions have length 1, so the length of (x, y, z) gives back the
        // distance. The tolerance grows with the distance; the small constant covers distances
        // near zero.
        EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), d, 1e-4 * d + 1e-6) << p;
    }
}

struct BadCalibration {
    const char* name;
    std::string bytes; // empty: no file at all
    VYO_Status status;
    const char* event;
    bool directory = false; // the test's folder instead of a file
};

TEST_F(UsbFrames, CalibrationFileErrors) {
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
        // A directory case uses the test folder itself, empty bytes name a file that was not
        // written, and otherwise the bytes go into a file.
        const std::string path = bc.directory       ? dir.string()
                                 : bc.bytes.empty() ? (dir / "none.bin").string()
                                                    : writeFile("bad.bin", bc.bytes);
        c.calibFileName = path.c_str();
        // Starts out non-null, so the check below proves that a failed open resets the handle.
        VYO_Handle h = reinterpret_cast<VYO_Handle>(1);
        EXPECT_EQ(VYOopen(&c, &h), bc.status);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(sawEvent(bc.event));
        // A failed open has to give its slot back, otherwise repeated failures would use the slots
        // up.
        EXPECT_EQ(slotsInUse(), 0);
    }
}

// Writes a comment line and then one number per line. Entries with an even index are 1.0 and those
// with an odd index are the given value, so a table that is shifted by one entry shows.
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
        // Row 60 starts at 60 * 160 = 9600, an even index, so columns 1 and 3 get the factor 0.5
        // and columns 0 and 2 keep 1.0.
        const std::size_t p = 60 * columns + col;
        const float d = float(usbcam_default_code(1, f->frameCounter, 60, col)) * scale;
        const float factor = p % 2 ? 0.5f : 1.0f;
        EXPECT_EQ(at<float>(*f->channels[0], 60, col), d * vyo::defaultDirectionX[p]);
        EXPECT_EQ(at<float>(*f->channels[1], 60, col), d * vyo::defaultDirectionY[p]);
        // The factor is applied last, to the finished product, as the exact comparison requires.
        EXPECT_EQ(at<float>(*f->channels[2], 60, col), factor * (d * vyo::defaultDirectionZ[p]));
    }
}

TEST_F(UsbFrames, ZFactorsFileErrors) {
    // Both one number too few and one too many give -1. The emptyLine case has the right total,
    // 100 + 19100 = 19200, so its -16 comes from the blank line and not from the count. The
    // comment lines do not count as numbers.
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
        EXPECT_EQ(slotsInUse(), 0);
    }
}

TEST_F(UsbFrames, WigglingUploadAndCommit) {
    VYO_Config c = cfg(1, 3);
    const std::string path = writeFile("wiggle.bin", std::string("\x11\x22\x33\x44\x55", 5));
    c.wigglingFileName = path.c_str();
    usbcam_sim_clear_events();
    VYO_Handle h = open(c);
    EXPECT_TRUE(sawEvent("Wiggling correction loaded"));
    uint8_t payload[64] = {};
    // The buffer has twice the room needed, so a payload that is too long would show in the
    // returned size.
    ASSERT_EQ(usbcam_sim_get_upload(camera, 16, payload, sizeof payload), 32u);
    // The 5 file bytes are padded with zeros to 8, and each becomes a 4-byte entry: value, 0,
    // index, 0. The second byte, 0x22, turns into 22 00 01 00, and the 8 entries make 32 bytes.
    // The last three are padding but still carry their indices 5 to 7.
    const uint8_t expected[32] = {0x11, 0, 0, 0, 0x22, 0, 1, 0, 0x33, 0, 2, 0, 0x44, 0, 3, 0,
                                  0x55, 0, 4, 0, 0,    0, 5, 0, 0,    0, 6, 0, 0,    0, 7, 0};
    EXPECT_EQ(std::memcmp(payload, expected, 32), 0);
    bool header = false;
    for (const auto& w : commandWrites())
        if (w.size() == 12 && w[4] == 0x10 && w[7] == 0x13) {
            header = true;
            // The little-endian total covers this 12-byte write and the 32 payload bytes: 12 + 32
            // = 44.
            EXPECT_EQ(w[0] | (w[1] << 8) | (w[2] << 16) | (w[3] << 24), 44);
            EXPECT_EQ(w[11], 16);
        }
    EXPECT_TRUE(header);
    EXPECT_EQ(usbcam_sim_commit_count(camera, 16), 0); // the upload does not store it
    // Counted just before the register write, so the difference below leaves out what the open
    // sent.
    const int writesBefore = int(commandWrites().size());
    // This register write stores the table that was uploaded during the open; nothing is uploaded
    // again.
    writeRegister(h, 257, 1);
    EXPECT_EQ(usbcam_sim_commit_count(camera, 16), 1);
    EXPECT_EQ(int(commandWrites().size()), writesBefore + 3); // three flash commands, no payload

    VYO_Config bad = cfg(1, 3);
    const std::string missing = (dir / "none.bin").string();
    bad.wigglingFileName = missing.c_str();
    // The first handle is still open, so a second camera is attached for the opens that follow.
    usbcam_sim_attach(4712);
    VYO_Handle h2 = nullptr;
    EXPECT_EQ(VYOopen(&bad, &h2), VYO_StatusInvalidParameter);
    EXPECT_TRUE(sawEvent("Error: wiggling correction not loaded  (-6)"));

    // A directory opens as a file whose size reads as nearly 2^63 on some
    // file systems: no table, and the open fails the same way.
    clearEvents();
    const std::string folder = dir.string();
    bad.wigglingFileName = folder.c_str();
    EXPECT_EQ(VYOopen(&bad, &h2), VYO_StatusInvalidParameter);
    EXPECT_EQ(h2, nullptr);
    EXPECT_TRUE(sawEvent("Error: wiggling correction not loaded  (-6)"));
}

// Calls the reader and the transfer directly, to see result codes that an open reports only as a
// status or an event.
TEST_F(UsbFrames, UploadFileReadingAndTransferResults) {
    std::vector<uint8_t> buffer;
    EXPECT_EQ(vyo::usb::readUploadFile((dir / "none.bin").string().c_str(), buffer), -4);
    const std::string path = writeFile("five.bin", "abcde");
    ASSERT_EQ(vyo::usb::readUploadFile(path.c_str(), buffer), 0);
    // The padding to 8 bytes is done by the reader, before anything is sent.
    EXPECT_EQ(buffer, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    // The file is readable, so -20 here and on the next line is about the slot: 10 is not usable,
    // and 0 has no open camera yet.
    EXPECT_EQ(vyo::usb::transferCalibrationFile(10, path.c_str(), true, false), -20);
    EXPECT_EQ(vyo::usb::transferCalibrationFile(0, path.c_str(), true, false), -20); // no camera open
    VYO_Handle h = open(cfg(1));
    const uint32_t slot = vyo::usb::enterInstance(h)->slotIndex;
    // The slot is good now, so the reader's own -4 comes through.
    EXPECT_EQ(vyo::usb::transferCalibrationFile(slot, (dir / "none.bin").string().c_str(), true, false), -4);
    // The injected fault makes the next transfer return -12. The transfer after it succeeds on the
    // same slot and file, so one failure does not block a retry.
    usbcam_sim_inject_fault(camera, USBCAM_FAULT_STATUS_CODE, 0, 0, 3);
    EXPECT_EQ(vyo::usb::transferCalibrationFile(slot, path.c_str(), true, false), -12);
    // With the last argument true the table is also committed, and the count of 1 below comes from
    // this call alone.
    EXPECT_EQ(vyo::usb::transferCalibrationFile(slot, path.c_str(), true, true), 0);
    EXPECT_EQ(usbcam_sim_commit_count(camera, 16), 1);
}

} // namespace
} // namespace vyo::test::usb
