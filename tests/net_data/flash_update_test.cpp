// VYOflashUpdate and VYOfirmwareUpdate against the simulated camera: packets
// and pieces on the wire, progress values, status polling, refusals.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <fstream>
#include <mutex>

#include <algorithm>

#include "flash_handler.h"
#include "stream_fixture.h"
#include "test_encoder.h"
#include "eventually.h"

namespace vyo::test {
namespace {

// Counts events for the whole run and is not reset, so only differences between two readings mean
// anything. It is atomic because onEvent increments it under eventsMutex while onProgress reads it
// under another mutex.
std::atomic<int> eventsSeen{0};

// What onProgress records for one test. Entry n of calls and entry n of eventsSeenAtCall belong to
// the same callback, as both are added under one lock.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<VYO_Status, int>> calls;
    std::vector<int> eventsSeenAtCall; // info events delivered before each call
    // When set, the first progress call from within the transfer resets this camera's TCP
    // connections and clears the pointer, so it happens once.
    sim::NetCamSim* resetOnFirstPiece = nullptr;
};
// The callback type has no user pointer, so the current test's record is reached through this
// global. onProgress uses it without a null check and may therefore only be passed while a
// FlashTest is set up.
Progress* progress = nullptr;

void VYO_CALL onProgress(VYO_Status status, uint8_t percentage) {
    std::lock_guard lock(progress->mutex);
    progress->calls.emplace_back(status, percentage);
    progress->eventsSeenAtCall.push_back(eventsSeen.load());
    // Between 0 and 75 percent part of the image is sent and part is still to come, so a reset
    // here strikes in the middle of the transfer.
    if (progress->resetOnFirstPiece != nullptr && percentage > 0 && percentage < 75) {
        progress->resetOnFirstPiece->closeTcpConnections(true);
        progress->resetOnFirstPiece = nullptr;
    }
}

// Targets of onEvent, set and cleared together under eventsMutex. While they are null, events are
// counted but not stored.
std::vector<std::string>* events = nullptr;
std::vector<VYO_EventId>* eventIds = nullptr;
std::mutex eventsMutex;
void VYO_CALL onEvent(VYO_Handle, VYO_EventId id, const char* text) {
    std::lock_guard lock(eventsMutex);
    ++eventsSeen;
    if (events == nullptr) return;
    events->push_back(text);
    eventIds->push_back(id);
}

// Links the global callback targets to members of the current test. The rig is a local of the test
// body, so it is gone before TearDown clears the pointers, and events from its closing still find
// their vectors.
class FlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        progress = &calls;
        std::lock_guard lock(eventsMutex);
        events = &texts;
        eventIds = &ids;
    }
    void TearDown() override {
        progress = nullptr;
        std::lock_guard lock(eventsMutex);
        events = nullptr;
        eventIds = nullptr;
    }
    // Opens a handle on a fresh simulated camera. Tests that look at events pass a verbosity high
    // enough for them. The status is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<StreamRig> open(bool udp, uint8_t verbosity = 0, bool dataStream = true) {
        StreamSetup s;
        if (!dataStream) s.dataAddress = nullptr;
        s.udpControl = udp;
        s.verbosity = verbosity;
        s.infoEventEx = onEvent;
        auto rig = std::make_unique<StreamRig>(s);
        EXPECT_EQ(rig->status, VYO_StatusOk);
        return rig;
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::pair<VYO_Status, int>> progressCalls() {
        std::lock_guard lock(calls.mutex);
        return calls.calls;
    }
    // Counts whole texts, not parts of them: an event with the same beginning but another number
    // at its end is not included.
    size_t countEvents(const std::string& text) {
        std::lock_guard lock(eventsMutex);
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
    }
    // The event identifier each report of `text` came with.
    std::vector<VYO_EventId> idsOf(const std::string& text) {
        std::lock_guard lock(eventsMutex);
        std::vector<VYO_EventId> out;
        for (size_t n = 0; n < texts.size(); ++n)
            if (texts[n] == text) out.push_back(ids[n]);
        return out;
    }
    Progress calls;
    std::vector<std::string> texts;
    std::vector<VYO_EventId> ids;
};

using Calls = std::vector<std::pair<VYO_Status, int>>;

#if !defined(_WIN32)
// The system call thread `tid` of this process is in (-1 once it has ended).
long currentSyscall(pid_t tid) {
    // The file starts with the system call number only while the thread is blocked in one. For a
    // running thread it holds a word instead, the scan fails, and the result is -1 as well.
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "r");
    if (f == nullptr) return -1;
    long number = -1;
    if (std::fscanf(f, "%ld", &number) != 1) number = -1;
    std::fclose(f);
    return number;
}
#endif

// 2000 bytes make packets of 768, 768 and 464, numbered from 1. Progress after them is 28, 57 and
// 75 (768 * 75 / 2000 = 28.8, rounded down); the values from 80 on come from polling the flash
// status. Target 2 with flash id 1 becomes command 13, sub-command 1.
TEST_F(FlashTest, UdpSendsNumberedPacketsAndReportsProgress) {
    auto rig = open(true);
    sim::FlashHandler flash(rig->camera);
    const std::vector<uint8_t> image = patternBytes(2000, 4);
    // The copy shows at the end that the update has not changed the caller's image.
    const std::vector<uint8_t> before = image;
    VYO_FlashUpdateConfig r{VYO_FlashTarget2, 1, 0x00123400, image.data(), 2000};
    ASSERT_EQ(VYOflashUpdate(rig->handle, &r, onProgress), VYO_StatusOk);
    EXPECT_EQ(progressCalls(), (Calls{{0, 0}, {0, 28}, {0, 57}, {0, 75}, {0, 80}, {0, 85}, {0, 90}, {0, 95}, {0, 100}}));
    const auto images = flash.images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].transport, sim::ControlRequest::Transport::udp);
    EXPECT_EQ(images[0].command, 13);
    EXPECT_EQ(images[0].subCommand, 1);
    EXPECT_EQ(images[0].address, 0x00123400u);
    EXPECT_EQ(images[0].packetSizes, (std::vector<uint32_t>{768, 768, 464}));
    EXPECT_EQ(images[0].packetNumbers, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(images[0].announcedLength, 2000u);
    EXPECT_TRUE(images[0].crcOk);
    EXPECT_EQ(images[0].bytes, image);
    EXPECT_EQ(image, before);
}

// The transfer's own reports (verbosity 9 and up) reach the application as
// they happen, between the progress calls, not in one burst at the end.
TEST_F(FlashTest, TransferReportsArriveDuringTheTransfer) {
    auto rig = open(true, 10);
    sim::FlashHandler flash(rig->camera);
    const std::vector<uint8_t> image = patternBytes(2000, 4);
    VYO_FlashUpdateConfig r{VYO_FlashTarget2, 1, 0x00123400, image.data(), 2000};
    ASSERT_EQ(VYOflashUpdate(rig->handle, &r, onProgress), VYO_StatusOk);
    std::lock_guard lock(calls.mutex);
    // The checks below index calls 0 to 3, so too few calls must end the test here.
    ASSERT_GE(calls.calls.size(), 4u);
    ASSERT_EQ(calls.calls[1].second, 28);
    // Packet 1's "transmit packet" and "packet sent" before the 28 % call
    // (which follows packet 1), packet 2's before the 57 % call.
    EXPECT_GE(calls.eventsSeenAtCall[1], calls.eventsSeenAtCall[0] + 1);
    EXPECT_GE(calls.eventsSeenAtCall[2], calls.eventsSeenAtCall[1] + 2);
    EXPECT_GE(calls.eventsSeenAtCall[3], calls.eventsSeenAtCall[2] + 2);
}

// A progress callback that calls its own handle during the transfer (which
// holds the control lock) is refused at once instead of locking itself up;
// once the transfer is over, the same calls work.
std::atomic<VYO_Handle> callbackHandle{nullptr};
std::mutex reentryMutex;
// A nested flash update that was not refused with IllegalOperation is recorded under percentage
// -1, which no real progress call can carry.
std::vector<std::pair<int, VYO_Status>> reentry; // percentage, status of the nested read

void VYO_CALL onProgressCallingIn(VYO_Status, uint8_t percentage) {
    uint32_t value = 0;
    const VYO_Status read = VYOreadRegister(callbackHandle.load(), 0x0006, &value, nullptr);
    // The nested update has an empty image. Should it get past the lock, it would be refused as an
    // invalid parameter, a status that differs from IllegalOperation, so the mistake is noticed
    // without anything being flashed.
    VYO_FlashUpdateConfig nested{VYO_FlashTargetFirmware, 0, 0, nullptr, 0};
    // The nested update is tried only while pieces are being sent. Otherwise the expected status
    // is filled in, so that nothing is recorded for it below.
    const VYO_Status flash = percentage > 0 && percentage < 75 ? VYOflashUpdate(callbackHandle.load(), &nested, nullptr)
                                                               : VYO_StatusIllegalOperation;
    // Taken only after the nested calls have returned, so the test's own lock is never held during
    // a call into the library.
    std::lock_guard lock(reentryMutex);
    reentry.emplace_back(percentage, read);
    if (flash != VYO_StatusIllegalOperation) reentry.emplace_back(-1, flash);
}

class FlashReentry : public FlashTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FlashReentry, ProgressCallbackCallingItsHandleIsRefusedNotDeadlocked) {
    auto rig = open(GetParam());
    sim::FlashHandler flash(rig->camera);
    // A single final success value takes progress straight from 75 to 100, so the call at 100 is
    // the one made after the control lock is released.
    flash.setStatusSequence({14});
    callbackHandle = rig->handle;
    {
        std::lock_guard lock(reentryMutex);
        reentry.clear();
    }
    const std::vector<uint8_t> image = patternBytes(2000, 6);
    VYO_FlashUpdateConfig r{VYO_FlashTargetFirmware, 0, 0, image.data(), 2000};
    ASSERT_EQ(VYOflashUpdate(rig->handle, &r, onProgressCallingIn), VYO_StatusOk);
    std::lock_guard lock(reentryMutex);
    ASSERT_FALSE(reentry.empty());
    for (const auto& [percentage, status] : reentry) {
        ASSERT_NE(percentage, -1) << "a nested flash update was not refused";
        // Under the lock: 0 up to 75; afterwards (status polling): free to call.
        if (percentage <= 75) EXPECT_EQ(status, VYO_StatusIllegalOperation) << percentage;
        else EXPECT_EQ(status, VYO_StatusOk) << percentage;
    }
    // The last entry at 100 makes sure the loop above has seen a call after the transfer too, not
    // just the refused ones during it.
    EXPECT_EQ(reentry.back().first, 100);
    // One image only: the nested attempts have sent nothing of their own.
    EXPECT_EQ(flash.images().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Channels, FlashReentry, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

// Over TCP header and image form one message, 64 + 1000 = 1064 bytes, sent in pieces of a tenth
// rounded down. The rounding leaves 4 bytes for an eleventh piece, and without it the camera would
// wait for the end of the message.
TEST_F(FlashTest, TcpSendsOneMessageInTenthsAndAPieceLeft) {
    auto rig = open(false);
    sim::FlashHandler flash(rig->camera);
    flash.setStatusSequence({14});
    const std::vector<uint8_t> image = patternBytes(1000, 5);
    VYO_FlashUpdateConfig r{VYO_FlashTargetFirmware, 0, 0, image.data(), 1000};
    ASSERT_EQ(VYOflashUpdate(rig->handle, &r, onProgress), VYO_StatusOk);
    // 1064 bytes: ten pieces of 106 and one of 4.
    Calls want{{0, 0}};
    // Progress counts the header as well: the first piece gives 75 * 106 / 1064 = 7 and the tenth
    // 74. Only the leftover piece reaches 75.
    for (int k = 1; k <= 10; ++k) want.emplace_back(0, 75 * 106 * k / 1064);
    want.emplace_back(0, 75);
    want.emplace_back(0, 100);
    EXPECT_EQ(progressCalls(), want);
    const auto images = flash.images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].command, 12);
    EXPECT_EQ(images[0].bytes, image);
    EXPECT_TRUE(images[0].crcOk);
    // Without a progress callback the update runs the same.
    ASSERT_EQ(VYOflashUpdate(rig->handle, &r, nullptr), VYO_StatusOk);
    ASSERT_EQ(flash.images().size(), 2u);
    EXPECT_EQ(flash.images()[1].bytes, image);
}

// One flashing outcome. The call and the callback report failure differently: the call returns a
// general status, while the callback gets the update code, -5000 minus the camera's status value.
// Status 13 thus returns VYO_StatusFlashingFailed and calls back with -5013.
struct OutcomeCase {
    const char* name;
    // Values the camera's status register shows in turn. The leading 0 in the FlashingFailed case
    // means no result yet, so the library has to poll again to reach 13.
    std::vector<uint16_t> sequence;
    // Makes the camera damage what it received. The outcome is then that of status 5, even though
    // the sequence holds the success value 14.
    bool corrupt;
    VYO_Status result;
    VYO_Status lastCallbackStatus;
    const char* finalText; // reported once, with the update code as event (information on success)
};

class FlashOutcomes : public FlashTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(FlashOutcomes, StatusRegisterDecidesTheResult) {
    const OutcomeCase& k = GetParam();
    auto rig = open(false, 3);
    sim::FlashHandler flash(rig->camera);
    flash.setStatusSequence(k.sequence);
    flash.setCorruptReceived(k.corrupt);
    const std::vector<uint8_t> image = patternBytes(300, 6);
    VYO_FlashUpdateConfig r{VYO_FlashTarget6, 0, 0, image.data(), 300};
    EXPECT_EQ(VYOflashUpdate(rig->handle, &r, onProgress), k.result);
    const auto c = progressCalls();
    // Must end the test when it fails, because back() of an empty vector is undefined.
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back().first, k.lastCallbackStatus);
    EXPECT_EQ(c.back().second, k.result == VYO_StatusOk ? 100 : 0);
    EXPECT_EQ(flash.images().at(0).command, 31);
    // On success the final text is an ordinary information event; on failure the event identifier
    // is the update code itself, the same value the callback gets.
    const VYO_EventId finalId = k.result == VYO_StatusOk ? VYO_EventIdInformation : k.lastCallbackStatus;
    // Comparing with a vector of one element checks the identifier and also that the text was
    // reported exactly once.
    EXPECT_EQ(idsOf(k.finalText), std::vector<VYO_EventId>{finalId});
    // Expected in the failing cases too: the image was transferred completely, and only what the
    // camera did with it afterwards failed.
    EXPECT_EQ(idsOf("VYOflashUpdate(): File transfer finished"), std::vector<VYO_EventId>{VYO_EventIdInformation});
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashOutcomes,
                         ::testing::Values(OutcomeCase{"Ok", {1}, false, VYO_StatusOk, 0, "VYOflashUpdate(): Ok"},
                                           OutcomeCase{"ImageCrcMismatch", {14}, true, VYO_StatusCommunicationError,
                                                       -5005, "VYOflashUpdate(): CRC error"},
                                           OutcomeCase{"FlashingFailed", {0, 13}, false, VYO_StatusFlashingFailed,
                                                       -5013,
                                                       "VYOflashUpdate(): idle / erasing failed / flashing failed / "
                                                       "verifying failed / protocol violation"},
                                           OutcomeCase{"WrongIdentifier", {16}, false, VYO_StatusInvalidFile, -5016,
                                                       "VYOflashUpdate(): Missing fw identifier / wrong fw "
                                                       "identifier / wrong packet nr / header version conflict / "
                                                       "data_inconsistent"}),
                         [](const auto& info) { return info.param.name; });

// Refused targets, and empty images (on both control channels: over UDP one
// would have gone out as a packet without payload).
TEST_F(FlashTest, RefusedTargetsAndEmptyImagesSendNothing) {
    for (bool udp : {false, true}) {
        auto rig = open(udp, 2);
        sim::FlashHandler flash(rig->camera);
        flash.setStatusSequence({14});
        uint8_t byte = 0;
        for (VYO_FlashUpdateConfig r :
             {VYO_FlashUpdateConfig{3, 0, 0, &byte, 1}, VYO_FlashUpdateConfig{8, 0, 0, &byte, 1},
              VYO_FlashUpdateConfig{2, 2, 0, &byte, 1}, VYO_FlashUpdateConfig{1, 0, 0, &byte, 0},
              VYO_FlashUpdateConfig{1, 0, 0, nullptr, 0}}) {
            // The record is emptied for each configuration, so the comparison sees the calls of
            // one update. A refusal gives a single call with the error and no opening call at 0
            // percent.
            calls.calls.clear();
            EXPECT_EQ(VYOflashUpdate(rig->handle, &r, onProgress), VYO_StatusInvalidParameter) << udp;
            EXPECT_EQ(progressCalls(), (Calls{{VYO_StatusInvalidParameter, 0}})) << udp;
        }
        // The texts pile up over both rounds, and TCP runs first. Two of the configurations are
        // empty images, which makes 2 events after the first round and 4 after the second.
        EXPECT_EQ(countEvents("VYOflashUpdate(): empty image, nothing sent"), udp ? 4u : 2u);
        // A refused target or flash id says which the camera writes.
        for (const char* text : {"VYOflashUpdate(): target 3 is not one of 0, 1, 2, 4, 5, 6, 7",
                                 "VYOflashUpdate(): target 8 is not one of 0, 1, 2, 4, 5, 6, 7",
                                 "VYOflashUpdate(): flash id 2 of target 2 is not one of 0, 1"})
            EXPECT_EQ(countEvents(text), udp ? 2u : 1u) << text;
        const std::string path = ::testing::TempDir() + "vyo_firmware_empty.bin";
        std::ofstream(path, std::ios::binary).close();
        calls.calls.clear();
        EXPECT_EQ(VYOfirmwareUpdate(rig->handle, path.c_str(), onProgress), VYO_StatusInvalidParameter) << udp;
        std::remove(path.c_str());
        // Unlike VYOflashUpdate, the file function refuses an empty image without calling the
        // progress callback; the caller learns of it from the status and the event.
        EXPECT_TRUE(progressCalls().empty()) << udp;
        EXPECT_EQ(countEvents("VYOfirmwareUpdate(): empty firmware file, nothing sent"), udp ? 2u : 1u);
        EXPECT_EQ(flash.flashRequests(), 0u) << udp;
    }
}

TEST_F(FlashTest, UdpReplyAddressTooLongForAFlashPacketIsRefusedBeforeTraffic) {
    sim::NetCamSim camera;
    camera.start();
    sim::FlashHandler flash(camera);
    // The address is valid in its first four bytes but announced with 28. VYOopen takes it, so the
    // length has to be caught by the update itself. This needs its own configuration, which is why
    // the fixture's open() is not used.
    uint8_t longAddress[28] = {127, 0, 0, 1};
    VYO_Config c;
    VYOinitConfig(&c);
    c.udpControlOutIpAddr = loopback;
    c.udpControlOutIpAddrLen = 4;
    c.udpControlOutPort = camera.udpControlPort();
    c.udpControlInIpAddr = longAddress;
    c.udpControlInIpAddrLen = 28;
    c.udpControlInPort = freeUdpPort();
    VYO_Handle h = nullptr;
    ASSERT_EQ(VYOopen(&c, &h), VYO_StatusOk);
    uint8_t byte = 0;
    VYO_FlashUpdateConfig r{VYO_FlashTargetFirmware, 0, 0, &byte, 1};
    EXPECT_EQ(VYOflashUpdate(h, &r, onProgress), VYO_StatusInvalidParameter);
    EXPECT_EQ(progressCalls(), (Calls{{VYO_StatusInvalidParameter, 0}}));
    // The refusal has to come before the first packet: the camera must not have seen the start of
    // an update that cannot be completed.
    EXPECT_EQ(flash.flashRequests(), 0u);
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
}

// The camera drops the connection during the transfer: each piece is tried
// three times, then the update fails once with the transmit status.
TEST_F(FlashTest, FailedTcpPieceIsRetriedThreeTimesThenFails) {
    auto rig = open(false, 10);
    sim::FlashHandler flash(rig->camera);
    // The reset is made from inside the progress callback, on the first call above 0 percent, so
    // at least one piece has gone out and the following ones meet a dropped connection.
    calls.resetOnFirstPiece = &rig->camera;
    // With the header the message is 200064 bytes, so a piece is 20006 bytes. The first progress
    // value is 7, well below the 75 at which the trigger no longer fires.
    const std::vector<uint8_t> image = patternBytes(200000, 7);
    VYO_FlashUpdateConfig r{VYO_FlashTargetFirmware, 0, 0, image.data(), 200000};
    const VYO_Status st = VYOflashUpdate(rig->handle, &r, onProgress);
    EXPECT_EQ(st, VYO_StatusDeviceUnreachable);
    const auto c = progressCalls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), (std::pair<VYO_Status, int>{st, 0}));
    // Exactly one call carries an error. The retries in between show up as events only, so an
    // application is not told of a failure that a later attempt might still repair.
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](auto& p) { return p.first != 0; }), 1);
    // An attempt can fail with either status, depending on whether the library has already marked
    // the channel as lost. The test fixes only their sum, three attempts.
    EXPECT_EQ(countEvents("VYOflashUpdate: transmit packet failed!  (" + std::to_string(VYO_StatusDeviceUnreachable) + ")") +
                  countEvents("VYOflashUpdate: transmit packet failed!  (" + std::to_string(VYO_StatusNotConnected) + ")"),
              3u);
}

TEST_F(FlashTest, FirmwareFromFileAndMissingFile) {
    auto rig = open(false, 2);
    sim::FlashHandler flash(rig->camera);
    flash.setStatusSequence({14});
    EXPECT_EQ(VYOfirmwareUpdate(rig->handle, "/nonexistent/firmware.bin", onProgress), VYO_StatusInvalidParameter);
    EXPECT_EQ(flash.flashRequests(), 0u);
    EXPECT_TRUE(progressCalls().empty());
    // The 2 is the system's error number for a file that does not exist. The file is opened before
    // anything else happens, so there is neither traffic nor a progress call.
    EXPECT_EQ(countEvents("VYOfirmwareUpdate(): Could not open file /nonexistent/firmware.bin  (2)"), 1u);

    const std::string path = ::testing::TempDir() + "vyo_firmware_test.bin";
    const std::vector<uint8_t> image = patternBytes(5000, 8);
    {
        // The inner block closes the stream, so the file is complete on disk before the update
        // reads it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    EXPECT_EQ(VYOfirmwareUpdate(rig->handle, path.c_str(), onProgress), VYO_StatusOk);
    std::remove(path.c_str());
    ASSERT_EQ(flash.images().size(), 1u);
    // Command 12 is the one for the firmware target, so the file function ends up in the same
    // transfer as VYOflashUpdate with that target.
    EXPECT_EQ(flash.images()[0].command, 12);
    EXPECT_EQ(flash.images()[0].bytes, image);
    EXPECT_EQ(progressCalls().back(), (std::pair<VYO_Status, int>{0, 100}));
}

#if !defined(_WIN32)
// VYOfirmwareUpdate holds the handle from the file's reading on, so a VYOclose
// meanwhile waits for it instead of freeing the handle under it. The file is
// a FIFO, whose opening waits for a writer: the update is held there while
// the handle is closed.
TEST_F(FlashTest, CloseWaitsForAFirmwareUpdateStillReadingItsFile) {
    auto rig = open(false, 2, false); // no data thread: nothing else keeps the close waiting for long
    const std::string path = ::testing::TempDir() + "vyo_firmware_fifo_" + std::to_string(getpid());
    // A FIFO left by an interrupted run would make mkfifo fail, because it does not replace an
    // existing file.
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Atomic because the update thread writes it while this thread polls. The result below can be
    // a plain variable, as it is read only after the join.
    std::atomic<pid_t> updateTid{0};
    VYO_Status updateResult = VYO_StatusOk;
    // The handle is copied into the thread at this point. VYOclose sets rig->handle to null from
    // the other thread, so reading it there later would be a race.
    std::thread update([&, h = rig->handle] {
        updateTid = static_cast<pid_t>(syscall(SYS_gettid));
        updateResult = VYOfirmwareUpdate(h, path.c_str(), onProgress);
    });
    // Waits until the update thread is blocked in opening the file. Only then is it certain that
    // the update is under way when the close begins.
    eventually([&] { return updateTid != 0 && currentSyscall(updateTid) == SYS_openat; });

    ASSERT_EQ(currentSyscall(updateTid), SYS_openat);

    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    VYO_Status closeResult = VYO_StatusRuntimeError;
    // The close runs in its own thread because it is expected to block. It announces its end under
    // the mutex, so the wait below can neither miss it nor read a half-written result.
    std::thread closer([&] {
        const VYO_Status st = VYOclose(&rig->handle);
        std::lock_guard lock(m);
        closeResult = st;
        closed = true;
        cv.notify_all();
    });
    // Unheld, the handle closes within milliseconds; held, it must not close
    // at all. A second without the close finishing tells the two apart.
    {
        std::unique_lock lock(m);
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::seconds(1), [&] { return closed; }))
            << "the handle was closed while the update was still using it";
    }

    // Opening the write end releases the reader, and closing it again without writing gives the
    // reader an end of file at once, so the update sees an empty file.
    const int writer = ::open(path.c_str(), O_WRONLY); // lets the update's open go on
    ASSERT_GE(writer, 0);
    ::close(writer);
    // Both threads are joined before their results are read; the joins are what makes the plain
    // variables visible here.
    update.join();
    closer.join();
    std::remove(path.c_str());
    // The (empty) FIFO is read, and an empty firmware file is refused
    // before any flash; the handle was held all the while.
    EXPECT_EQ(updateResult, VYO_StatusInvalidParameter);
    EXPECT_EQ(countEvents("VYOfirmwareUpdate(): empty firmware file, nothing sent"), 1u);
    EXPECT_EQ(closeResult, VYO_StatusOk);
    // A successful close clears the caller's handle.
    EXPECT_EQ(rig->handle, nullptr);
}
#else
TEST_F(FlashTest, CloseWaitsForAFirmwareUpdateStillReadingItsFileNeedsAFifo) {
    // A skipped test under a similar name keeps the gap visible in the results on Windows, where
    // the test above is not built.
    GTEST_SKIP() << "holds the update in the opening of a FIFO, found through /proc: Linux only";
}
#endif

} // namespace
} // namespace vyo::test
