// Firmware into the camera's flash: the transfer on the wire, the commit,
// the progress calls and the failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "usb/flash_update.h"
#include "usb_sim_fixture.h"

using namespace vyo::usb;
using vyo::test::usb::commandWrites;

namespace {

using Bytes = std::vector<uint8_t>;

// The tests send firmware images through the public calls to a simulated camera and check four
// things: the bytes on the wire, what the camera stored, the progress calls and the logged texts.
// An image goes out with its words reversed, is acknowledged, and is then committed by an unlock,
// commit and lock sequence. Loading from a file ends in the same update call. The callbacks append
// to globals, which the fixture clears before each test. Failures are checked for where they stop
// and for what they report.
std::vector<std::pair<VYO_Status, int>> progressCalls;
void VYO_CALL progress(VYO_Status status, uint8_t percentage) { progressCalls.emplace_back(status, percentage); }

std::vector<std::string> texts;
void VYO_CALL record(VYO_EventId, const char* text) { texts.emplace_back(text); }

// Opens a handle with logging on, so that tests can compare the exact messages.
class Flash : public vyo::test::usb::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        progressCalls.clear();
        texts.clear();
        cam = usbcam_sim_attach(1);
        VYO_Config c = config();
        c.infoEvent = record;
        c.verbosity = 5;
        h = open(c);
        ASSERT_NE(h, nullptr);
        // Opening may log and does cause USB traffic; both records are emptied so that a test sees
        // its own calls alone.
        texts.clear();
        usbcam_sim_clear_events();
    }
    Bytes stored(uint32_t type) {
        // The first call, without a buffer, gives the stored size; the second fills a buffer of
        // exactly that size.
        Bytes out(usbcam_sim_get_upload(cam, type, nullptr, 0));
        usbcam_sim_get_upload(cam, type, out.data(), out.size());
        return out;
    }
    std::string tempFile(const Bytes& bytes) {
        // The test's name is part of the path, so two tests do not write to the same file.
        std::string path = ::testing::TempDir() + "vyo_usb_flash_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // written and closed before the path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    int cam = -1;
    VYO_Handle h = nullptr;
};

TEST(FirmwareWords, ReversedPerWordAndTrailingBytesAsTheyAre) {
    EXPECT_EQ(wordReversedImage(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    // Only whole words of four are reversed: 1, 2, 3, 4 turns round, while the remaining 5, 6 keep
    // their order.
    EXPECT_EQ(wordReversedImage(Bytes{1, 2, 3, 4, 5, 6}), (Bytes{4, 3, 2, 1, 5, 6}));
    EXPECT_EQ(wordReversedImage(Bytes{9}), (Bytes{9}));
}

TEST_F(Flash, EightByteImageOnTheWireAndCommitted) {
    const Bytes image{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes copy = image;
    VYO_FlashUpdateConfig request{VYO_FlashTarget4, 7, 99, copy.data(), 8}; // target and address not looked at
    ASSERT_EQ(VYOflashUpdate(h, &request, progress), VYO_StatusOk);
    // The reversal works on a copy, so the caller's image is unchanged after the update.
    EXPECT_EQ(copy, image);

    auto writes = commandWrites();
    ASSERT_EQ(writes.size(), 5u);
    // The length is 12 header bytes plus the 8 bytes of the image, 20.
    EXPECT_EQ(writes[0], (Bytes{20, 0, 0, 0, 0x10, 0, 0, 0x13, 0, 0, 0, 0xA0}));
    EXPECT_EQ(writes[1], (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    EXPECT_EQ(writes[2], (Bytes{12, 0, 0, 0, 0x10, 0, 0, 21, 0x5A, 0xFE, 0xC0, 0xDE}));
    EXPECT_EQ(writes[3], (Bytes{12, 0, 0, 0, 0x10, 0, 0, 20, 0, 0, 0, 0xA0}));
    EXPECT_EQ(writes[4], (Bytes{12, 0, 0, 0, 0x10, 0, 0, 21, 0, 0, 0, 0}));
    std::vector<int> statusTimeouts;
    for (const auto& e : vyo::test::usb::simEvents())
        if (e.kind == USBCAM_EV_BULK_READ) statusTimeouts.push_back(e.timeout);
    // The file transfer waits 5 seconds for its status; the unlock, commit and lock commands that
    // follow wait 60 seconds each.
    EXPECT_EQ(statusTimeouts, (std::vector<int>{5000, 60000, 60000, 60000}));

    EXPECT_EQ(stored(0xA0), image);
    EXPECT_EQ(usbcam_sim_commit_count(cam, 0xA0), 1);
    // A successful update reports twice, 0 percent at the start and 100 percent at the end.
    EXPECT_EQ(progressCalls, (std::vector<std::pair<VYO_Status, int>>{{0, 0}, {0, 100}}));
}

TEST_F(Flash, NullProgressIsNeverCalledAndTheUpdateRunsTheSame) {
    // 1001 bytes are 250 words and one byte over, so both the reversed part and the tail are
    // covered. The fill pattern starts 0, 7, 14, 21, which makes a wrong byte order visible.
    Bytes image(1001);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image.data(), static_cast<uint32_t>(image.size())};
    ASSERT_EQ(VYOflashUpdate(h, &request, nullptr), VYO_StatusOk);
    EXPECT_EQ(stored(0xA0), image); // the odd tail survives the round trip
}

TEST_F(Flash, RefusedTransferReportsAndFails) {
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 0, 3);
    Bytes image{1, 2, 3, 4};
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image.data(), 4};
    EXPECT_EQ(VYOflashUpdate(h, &request, progress), VYO_StatusFlashingFailed);
    // The number in brackets is the result of the USB layer, -12 for a refusal by the camera. The
    // caller gets the general flashing status instead.
    EXPECT_EQ(texts, (std::vector<std::string>{"VYOflashUpdate: error firmware update  (-12)"}));
    EXPECT_EQ(progressCalls, (std::vector<std::pair<VYO_Status, int>>{{0, 0}, {VYO_StatusFlashingFailed, 0}}));
    // A refused transfer ends the update, so the commit sequence is not started.
    EXPECT_EQ(usbcam_sim_commit_count(cam, 0xA0), 0);
}

TEST_F(Flash, UnplugDuringTheTransferFails) {
    // Header and payload go out on 0x06; the camera disappears at the first read on 0x88, the
    // status of the transfer. That is a failed transfer, -3, and not a refusal.
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_UNPLUG, 0x88, 0, 0);
    Bytes image{1, 2, 3, 4};
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image.data(), 4};
    EXPECT_EQ(VYOflashUpdate(h, &request, progress), VYO_StatusFlashingFailed);
    EXPECT_EQ(texts, (std::vector<std::string>{"VYOflashUpdate: error firmware update  (-3)"}));
}

TEST_F(Flash, BadHandleOrRequest) {
    Bytes image{1, 2, 3, 4};
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image.data(), 4};
    EXPECT_EQ(VYOflashUpdate(nullptr, &request, progress), VYO_StatusInvalidParameter);
    // A bad handle is reported through the progress function as well as by the return value.
    EXPECT_EQ(progressCalls, (std::vector<std::pair<VYO_Status, int>>{{VYO_StatusInvalidParameter, 0}}));
    EXPECT_EQ(VYOflashUpdate(h, nullptr, nullptr), VYO_StatusInvalidParameter);
    // The length is still 4 here, so this is the case of a missing image, apart from the empty one
    // tested further down.
    request.data = nullptr;
    EXPECT_EQ(VYOflashUpdate(h, &request, nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOfirmwareUpdate(nullptr, "x", progress), VYO_StatusInvalidParameter);
    EXPECT_EQ(vyo::test::usb::bulkTransferCount(), 0);
}

TEST_F(Flash, FirmwareFromAFile) {
    Bytes image{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    std::string path = tempFile(image);
    ASSERT_EQ(VYOfirmwareUpdate(h, path.c_str(), progress), VYO_StatusOk);
    EXPECT_EQ(stored(0xA0), image);
    // The first byte of the header is the low byte of the length, 19 for this file.
    EXPECT_EQ(commandWrites()[0][0], 12 + 7);
    EXPECT_EQ(progressCalls.size(), 2u);
    std::remove(path.c_str());
}

TEST_F(Flash, EmptyImageIsRefusedBeforeAnythingIsSent) {
    const uint8_t byte = 0;
    // A length of zero is refused both with a null pointer and with a valid one, so the length
    // decides.
    for (const uint8_t* data : {static_cast<const uint8_t*>(nullptr), &byte}) {
        progressCalls.clear();
        texts.clear();
        VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, data, 0};
        EXPECT_EQ(VYOflashUpdate(h, &request, progress), VYO_StatusInvalidParameter);
        EXPECT_EQ(progressCalls, (std::vector<std::pair<VYO_Status, int>>{{VYO_StatusInvalidParameter, 0}}));
        EXPECT_EQ(texts, std::vector<std::string>{"VYOflashUpdate: empty image, nothing sent"});
    }
    progressCalls.clear();
    texts.clear();
    const std::string path = tempFile({});
    EXPECT_EQ(VYOfirmwareUpdate(h, path.c_str(), progress), VYO_StatusInvalidParameter);
    // The empty file is caught before the update call is reached: progress is not called, and the
    // message carries the name of the file function. The direct call above does report through
    // progress.
    EXPECT_TRUE(progressCalls.empty());
    EXPECT_EQ(texts, std::vector<std::string>{"VYOfirmwareUpdate: empty firmware file, nothing sent"});
    std::remove(path.c_str());
    EXPECT_EQ(vyo::test::usb::bulkTransferCount(), 0);
    EXPECT_EQ(usbcam_sim_commit_count(cam, 0xA0), 0);
}

TEST_F(Flash, FirmwareFileMissingOrRefused) {
    EXPECT_EQ(VYOfirmwareUpdate(h, "/nonexistent/vyo/firmware.bin", progress), VYO_StatusInvalidParameter);
    EXPECT_TRUE(progressCalls.empty());
    ASSERT_EQ(texts.size(), 1u);
    // Finding the prefix at position 0 tests how the text begins. The number after the bracket is
    // left out of the comparison.
    EXPECT_EQ(texts[0].rfind("VYOfirmwareUpdate: Could not open file  (", 0), 0u) << texts[0];

    texts.clear();
    std::string path = tempFile({1, 2, 3, 4});
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 0, 3);
    EXPECT_EQ(VYOfirmwareUpdate(h, path.c_str(), progress), VYO_StatusFlashingFailed);
    // Both layers log: first the update call with the USB result, then the file function that
    // called it.
    EXPECT_EQ(texts, (std::vector<std::string>{"VYOflashUpdate: error firmware update  (-12)",
                                               "VYOfirmwareUpdate: error while doing firmware update  (-22)"}));
    std::remove(path.c_str());

    // A directory opens like a file but reads nothing (its size may read as
    // nearly 2^63): a reading error, and nothing goes to the camera.
    texts.clear();
    // The refused update just above left traffic in the log; it is cleared so that the count at
    // the end covers the directory case alone.
    usbcam_sim_clear_events();
    const std::string folder = ::testing::TempDir();
#if defined(_WIN32)
    // Windows does not open a directory as a file: the outcome of a missing file.
    EXPECT_EQ(VYOfirmwareUpdate(h, folder.c_str(), progress), VYO_StatusInvalidParameter);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("VYOfirmwareUpdate: Could not open file  (", 0), 0u) << texts[0];
#else
    // A path that opens but cannot be read is a runtime error, while one that cannot be opened is
    // an invalid parameter.
    EXPECT_EQ(VYOfirmwareUpdate(h, folder.c_str(), progress), VYO_StatusRuntimeError);
    EXPECT_EQ(texts, std::vector<std::string>{"VYOfirmwareUpdate: Error reading firmware file"});
#endif
    EXPECT_EQ(vyo::test::usb::bulkTransferCount(), 0);
}

} // namespace
