// Camera and library registers and every camera setting, on both firmware
// generations, through the exported functions.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "command_protocol.h"
#include "device_table.h"
#include "registers.h"
#include "usb_instance.h"
#include "usb_sim_fixture.h"

using namespace vyo::usb;
using usbtest::registerReads;
using usbtest::registerWrites;
using usbtest::simRegister;

namespace {

// The hex digits of a date word read as day, month, year, so 0x01092015 is 01-09-2015. Two such
// words cannot be compared as numbers to find the later one: 0x15072014 is greater than 0x01092015
// though it is the earlier date.
constexpr uint32_t newFirmware = 0x01092015;  // 1 September 2015
// The first day that isNewFirmware counts as new. With oldFirmware, one day earlier, it pins both
// sides of the boundary.
constexpr uint32_t changeoverDay = 0x16072014; // 16 July 2014
constexpr uint32_t oldFirmware = 0x15072014;   // 15 July 2014

// Moving the year to the front makes a plain integer comparison follow the calendar: 0x16072014
// becomes 0x20140716, which is greater than 0x20140715. isNewFirmware expects this rearranged
// form, not the word as the camera holds it.
TEST(FirmwareDate, RearrangesToYearMonthDay) {
    EXPECT_EQ(rearrangeFirmwareDate(changeoverDay), 0x20140716u);
    EXPECT_EQ(rearrangeFirmwareDate(oldFirmware), 0x20140715u);
    EXPECT_EQ(rearrangeFirmwareDate(0x31122099), 0x20991231u);
    EXPECT_TRUE(isNewFirmware(rearrangeFirmwareDate(changeoverDay)));
    EXPECT_FALSE(isNewFirmware(rearrangeFirmwareDate(oldFirmware)));
}

TEST(SettingsArithmetic, RangeAndCheckedTruncation) {
    // The range is half a modulation wavelength, c / (2 f): 299792458 / 40000000 is about 7.4948
    // m, or 7494.8 mm. The old firmware's offset tests below rest on this number.
    EXPECT_NEAR(unambiguousRangeMm(20000000), 7494.8f, 0.05f);
    EXPECT_EQ(truncToInt32(-12.7f), -12);
    EXPECT_EQ(truncToInt32(2147483520.0f), 2147483520); // largest float below 2^31
    // 2^31 is itself a float but one more than int32_t can hold, so the limit has to be exclusive.
    // Converting such a value, a NaN or an infinity with a plain cast is undefined behaviour in
    // C++, which is why the range has to be tested before the conversion.
    EXPECT_FALSE(truncToInt32(2147483648.0f));
    EXPECT_FALSE(truncToInt32(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(truncToInt32(-std::numeric_limits<float>::infinity()));
    // The fraction is dropped before the sign matters: -0.5 becomes 0 and is accepted, while -1
    // has no unsigned counterpart and is refused.
    EXPECT_EQ(truncToUint32(-0.5f), 0u);
    EXPECT_EQ(truncToUint32(4294967040.0f), 4294967040u);
    EXPECT_FALSE(truncToUint32(4294967296.0f));
    EXPECT_FALSE(truncToUint32(-1.0f));
}

// Every test starts with one simulated camera attached and opened. Tests change registers in two
// ways: through the exported functions, which make traffic, or directly in the simulator, which
// stands for a change the library has not been told about.
class Registers : public usbtest::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        cam = usbcam_sim_attach(4242);
        h = open();
        ASSERT_NE(h, nullptr);
        // Opening the camera may leave traffic in the log. It is dropped here so that the exact
        // read and write lists and the zero transfer counts below cover the calls of the test
        // alone.
        usbcam_sim_clear_events();
    }
    // Register 2 holds the firmware date. The library takes it from the camera again when a
    // setting needs it, so a test can switch generations on an open handle. Setting it here does
    // not show up in registerWrites().
    void firmware(uint32_t date) { usbcam_sim_set_register(cam, 2, date); }
    int cam = -1;
    VYO_Handle h = nullptr;
};

TEST_F(Registers, ReadRunCountsRegisters) {
    // Registers 120 to 122 get 360, 363 and 366, distinct values that show both the order and the
    // place of each word read.
    for (unsigned r = 120; r < 123; ++r) usbcam_sim_set_register(cam, r, r * 3);
    uint32_t data[3] = {};
    uint32_t count = 3;
    ASSERT_EQ(VYOreadRegister(h, 120, data, &count), VYO_StatusOk);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(data[0], 360u);
    EXPECT_EQ(data[2], 366u);
    // A run is not one large transfer: each register is read by its own command, in ascending
    // order.
    EXPECT_EQ(registerReads(), (std::vector<int>{120, 121, 122}));

    // Without a count one register is read.
    ASSERT_EQ(VYOreadRegister(h, 129, data, nullptr), VYO_StatusOk);
    // 1000 is what the simulated camera already holds in register 129, as this test never sets it.
    // It also differs from the 360 left in data[0], so the word must have been read anew.
    EXPECT_EQ(data[0], 1000u);
}

TEST_F(Registers, CountZeroMakesNoTraffic) {
    uint32_t data[1] = {7};
    uint32_t count = 0;
    // With a count of zero the call succeeds without reaching the camera, and the count stays 0. A
    // null count is different: it means one register.
    EXPECT_EQ(VYOreadRegister(h, 5, data, &count), VYO_StatusOk);
    EXPECT_EQ(VYOwriteRegister(h, 5, data, &count), VYO_StatusOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(usbtest::bulkTransferCount(), 0);
}

TEST_F(Registers, RunsStopAtTheEndOfTheCameraRegisters) {
    uint32_t read[4] = {};
    uint32_t count = 4;
    // The last camera register is 255, so a run from 254 completes two registers and fails on the
    // third. The count then reports how many were done, and those results stand; nothing is rolled
    // back.
    EXPECT_EQ(VYOreadRegister(h, 254, read, &count), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(count, 2u);
    const uint32_t data[3] = {1, 2, 3};
    count = 3;
    // The same overrun gives another status for a write, because writes pass on the reason of a
    // refusal and reads do not.
    EXPECT_EQ(VYOwriteRegister(h, 254, data, &count), VYO_StatusInvalidParameter);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(registerWrites(), (std::vector<std::pair<int, uint32_t>>{{254, 1}, {255, 2}}));
}

TEST_F(Registers, WriteRunStopsAtTheFirstRefusal) {
    uint32_t data[3] = {10, 11, 12};
    uint32_t count = 3;
    // The fourth argument lets one command through before the fault, so 140 is written and 141 is
    // refused with code 16. Register 142 is never tried.
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 1, 16);
    EXPECT_EQ(VYOwriteRegister(h, 140, data, &count), VYO_StatusIllegalOperation);
    EXPECT_EQ(count, 1u);
    // The log holds the refused write too, which is why it shows two entries while the count says
    // 1.
    EXPECT_EQ(registerWrites().size(), 2u);
}

struct WriteMapping {
    usbcam_fault_kind kind;
    int value;
    VYO_Status status;
};

// Each case makes the very first command of a single register write fail in one way and checks the
// status the caller gets. Code 8 is the exception among the status codes: the write still counts
// as done.
class WriteFailures : public Registers, public ::testing::WithParamInterface<WriteMapping> {};

TEST_P(WriteFailures, MapToStatus) {
    usbcam_sim_inject_fault(cam, GetParam().kind, 0, 0, GetParam().value);
    uint32_t v = 1;
    EXPECT_EQ(VYOwriteRegister(h, 150, &v, nullptr), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFailures,
                         ::testing::Values(WriteMapping{USBCAM_FAULT_STATUS_CODE, 2, VYO_StatusInvalidParameter},
                                           WriteMapping{USBCAM_FAULT_STATUS_CODE, 4, VYO_StatusInvalidParameter},
                                           WriteMapping{USBCAM_FAULT_STATUS_CODE, 16, VYO_StatusIllegalOperation},
                                           WriteMapping{USBCAM_FAULT_STATUS_CODE, 32, VYO_StatusInvalidParameter},
                                           WriteMapping{USBCAM_FAULT_STATUS_CODE, 8, VYO_StatusOk},
                                           WriteMapping{USBCAM_FAULT_FAIL_TRANSFER, 0, VYO_StatusDeviceUnreachable}),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. The failed transfer has no number in its name, so a
                             // second case of that kind would clash with the first.
                             return info.param.kind == USBCAM_FAULT_STATUS_CODE
                                        ? "status_code_" + std::to_string(info.param.value)
                                        : std::string("failed_transfer");
                         });

TEST(WriteResultMapping, Table) {
    // The cast allows numbers that may have no named result, such as -99, to show that they fall
    // back to unreachable instead of passing as a success.
    auto write = [](int r) { return toStatus(static_cast<UsbResult>(r), FailureDetail::registerRefusal); };
    EXPECT_EQ(write(-20), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(write(-99), VYO_StatusDeviceUnreachable);
    for (int r : {-19, -18, -17, -14, -4}) EXPECT_EQ(write(r), VYO_StatusInvalidParameter) << r;
    EXPECT_EQ(write(-16), VYO_StatusIllegalOperation);
    // Asking for the refusal reason does not turn every failure into a refusal: these results
    // remain unreachable with registerRefusal as well.
    for (int r : {-3, -12, -15, -1}) EXPECT_EQ(write(r), VYO_StatusDeviceUnreachable) << r;
    // Reads and the plain commands pass on no refusal reason.
    for (int r : {-20, -19, -16, -14, -4, -3})
        EXPECT_EQ(toStatus(static_cast<UsbResult>(r), FailureDetail::anyFailureUnreachable),
                  VYO_StatusDeviceUnreachable) << r;
    // Success must not depend on the detail asked for.
    for (FailureDetail d : {FailureDetail::registerRefusal, FailureDetail::anyFailureUnreachable})
        EXPECT_EQ(toStatus(usbOk, d), VYO_StatusOk);
}

// Some addresses above the camera's 255 are served by the library itself. They have their own
// rules for counts and values, and the addresses in between, such as 300, are refused as invalid
// instead of being sent to the camera.
TEST_F(Registers, LibraryRegisters) {
    uint32_t v = 0;
    uint32_t count = 1;
    ASSERT_EQ(VYOreadRegister(h, 480, &v, &count), VYO_StatusOk);
    EXPECT_EQ(v, 0u);
    ASSERT_EQ(VYOreadRegister(h, 486, &v, nullptr), VYO_StatusOk);
    EXPECT_EQ(v, 3u); // set by VYOopen
    ASSERT_EQ(VYOreadRegister(h, 257, &v, nullptr), VYO_StatusOk);
    EXPECT_EQ(v, 0u);

    count = 2;
    // A read of more than one library register is refused outright, unlike a camera run, which
    // goes as far as it can.
    EXPECT_EQ(VYOreadRegister(h, 480, &v, &count), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOreadRegister(h, 300, &v, nullptr), VYO_StatusInvalidAddress);
    EXPECT_EQ(VYOwriteRegister(h, 300, &v, nullptr), VYO_StatusInvalidAddress);

    uint32_t two[2] = {0x1FF, 5};
    count = 2;
    // A write with a count of 2 is accepted, but it takes the first word alone and sets the count
    // to 1. Callers have to look at the count to notice that the second word was not used.
    ASSERT_EQ(VYOwriteRegister(h, 480, two, &count), VYO_StatusOk);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(VYOreadRegister(h, 480, &v, nullptr), VYO_StatusOk);
    EXPECT_EQ(v, 0x1FFu);

    // An even window, one that is too large and one that is too small are refused, and the value
    // held before stays in force.
    for (uint32_t bad : {4u, 9u, 1u}) {
        EXPECT_EQ(VYOwriteRegister(h, 486, &bad, nullptr), VYO_StatusInvalidParameter) << bad;
        ASSERT_EQ(VYOreadRegister(h, 486, &v, nullptr), VYO_StatusOk);
        EXPECT_EQ(v, 3u);
    }
    uint32_t five = 5;
    ASSERT_EQ(VYOwriteRegister(h, 486, &five, nullptr), VYO_StatusOk);
    ASSERT_EQ(VYOreadRegister(h, 486, &v, nullptr), VYO_StatusOk);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(usbtest::bulkTransferCount(), 0); // served without the camera

    // The frame path takes the low bytes.
    auto lease = enterInstance(h);
    ASSERT_TRUE(lease);
    // The register keeps all 32 bits, but the filter gets a byte: 0x1FF reads back whole above and
    // arrives here as 0xFF.
    const vyo::DistanceFilterSettings filter = lease->conversion.snapshot(1, 0).filter;
    EXPECT_EQ(filter.enabled, 0xFF);
    EXPECT_EQ(filter.windowSize, 5);
}

// Two writers of one library register: whichever wins, the value read back
// and the byte the filter uses must come from the same write.
TEST_F(Registers, ConcurrentLibraryRegisterWritesStayConsistent) {
    auto lease = enterInstance(h);
    ASSERT_TRUE(lease);
    for (int round = 0; round < 2000; ++round) {
        // Both writers wait until the other has started, so that their writes overlap. Without
        // this the first thread could be finished before the second begins, and the test would
        // prove little.
        std::atomic<int> ready{0};
        auto writer = [&](uint32_t first) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            for (uint32_t i = 0; i < 8; ++i) {
                // The low bytes tell the writers apart. The first writes 1, 3, up to 15, the
                // second 0x100, 0x102, up to 0x10E, with low bytes 0 to 14. A register value from
                // one writer paired with a filter byte from the other therefore cannot match.
                uint32_t value = first + 2 * i;
                VYOwriteRegister(h, 480, &value, nullptr);
                // The two writers run in opposite phase: at the last step, i = 7, the first has 1
                // + 7 = 8 and writes 7, while the second has 0x107 and writes 5. The final values
                // thus differ too, and a mixed result shows.
                uint32_t window = (first + i) % 2 != 0 ? 5 : 7;
                VYOwriteRegister(h, 486, &window, nullptr);
            }
        };
        std::thread a(writer, 1), b(writer, 0x100);
        // Both threads must be done before the comparison, since the register and the filter are
        // read by separate calls and a write in between would make them differ.
        a.join();
        b.join();
        uint32_t enabled = 0, window = 0;
        ASSERT_EQ(VYOreadRegister(h, 480, &enabled, nullptr), VYO_StatusOk);
        ASSERT_EQ(VYOreadRegister(h, 486, &window, nullptr), VYO_StatusOk);
        const vyo::DistanceFilterSettings filter = lease->conversion.snapshot(1, 0).filter;
        // If the second writer came last, the register reads 0x10E and the filter must hold 0x0E;
        // if the first did, both are 15.
        ASSERT_EQ(filter.enabled, static_cast<uint8_t>(enabled)) << "round " << round;
        ASSERT_EQ(filter.windowSize, static_cast<uint8_t>(window)) << "round " << round;
    }
}

// Register 257 acts as a trigger: writing 0 does nothing and makes no traffic, writing 1 asks the
// camera to store the wiggling table uploaded before. The upload has to come first, otherwise the
// store fails.
TEST_F(Registers, CommitWigglingSendsThreeFlashCommandsAndNoPayload) {
    uint32_t zero = 0;
    ASSERT_EQ(VYOwriteRegister(h, 257, &zero, nullptr), VYO_StatusOk);
    EXPECT_EQ(usbtest::bulkTransferCount(), 0);
    uint32_t one = 1;
    // Nothing uploaded yet: the camera refuses to store.
    EXPECT_EQ(VYOwriteRegister(h, 257, &one, nullptr), VYO_StatusDeviceUnreachable);

    auto lease = enterInstance(h);
    ASSERT_TRUE(lease);
    std::vector<uint8_t> table(32, 1);
    ASSERT_EQ(transferFile(lease->slotIndex, transferTypeWiggling, table, false), 0);
    // The upload sends commands of its own, which must not be counted among the three of the
    // commit.
    usbcam_sim_clear_events();
    uint32_t count = 1;
    ASSERT_EQ(VYOwriteRegister(h, 257, &one, &count), VYO_StatusOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(usbcam_sim_commit_count(cam, 16), 1);
    auto writes = usbtest::commandWrites();
    ASSERT_EQ(writes.size(), 3u);
    for (const auto& w : writes) EXPECT_EQ(w.size(), 12u);
    // The second of the three commands is the one that names what to store: its last byte is the
    // same 16 under which the simulator counts the commit.
    EXPECT_EQ(writes[1][7], 20);
    EXPECT_EQ(writes[1][11], 16);
}

// a goes to register 132 and b to 133. Register 15 is changed in place: bits missing from andMask
// are cleared, then those of orMask are set, and the others keep their value. For mode 8,
// 0x12345678 & 0xFF9FE83F is 0x12144038, and | 0x820 gives 0x12144838.
struct ModeCase {
    VYO_FrameMode mode;
    uint32_t a, b, andMask, orMask;
};

class FrameModes : public Registers, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FrameModes, WriteModeWordsThenSensorMode) {
    const ModeCase& m = GetParam();
    // Starting from 0 shows the bits a mode sets, starting from all ones those it clears, and the
    // mixed word that the remaining bits survive.
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        usbcam_sim_set_register(cam, 15, start);
        usbcam_sim_clear_events();
        ASSERT_EQ(VYOsetFrameMode(h, m.mode), VYO_StatusOk);
        // The order matters to this comparison: both mode words first, register 15 last.
        std::vector<std::pair<int, uint32_t>> expected{{132, m.a}, {133, m.b}, {15, (start & m.andMask) | m.orMask}};
        EXPECT_EQ(registerWrites(), expected) << start;
        EXPECT_EQ(registerReads(), (std::vector<int>{15}));
    }
    VYO_FrameMode held = -1;
    ASSERT_EQ(VYOgetFrameMode(h, &held), VYO_StatusOk);
    EXPECT_EQ(held, m.mode);
}

// Modes 1, 2, 3, 4 and 6 send the camera the same words, so the registers alone cannot tell them
// apart; the handle has to remember which one was asked for. Mode 5 is absent because it is
// refused.
INSTANTIATE_TEST_SUITE_P(Table, FrameModes,
                         ::testing::Values(ModeCase{1, 0x123, 4, 0xE29FF7DF, 0x028017C0},
                                           ModeCase{2, 0x123, 4, 0xE29FF7DF, 0x028017C0},
                                           ModeCase{3, 0x123, 4, 0xE29FF7DF, 0x028017C0},
                                           ModeCase{4, 0x123, 4, 0xE29FF7DF, 0x028017C0},
                                           ModeCase{6, 0x123, 4, 0xE29FF7DF, 0x028017C0},
                                           ModeCase{7, 0x123, 4, 0xFFFFF7FF, 0x1FE017E0},
                                           ModeCase{8, 0x10123, 1, 0xFF9FE83F, 0x820}),
                         [](const auto& info) { return "mode_" + std::to_string(info.param.mode); });

// The mode words reach the camera: its next transfer carries the blocks of the mode.
TEST_F(Registers, FrameModeSelectsTheBlocksTheCameraSends) {
    struct {
        VYO_FrameMode mode;
        // The modes follow one another on the same camera, so each starts from the registers the
        // last one left. The closing mode 2 shows that the camera returns from a single block to
        // three.
        std::vector<uint32_t> codes;
    } cases[] = {{1, {1, 2, 4}}, {6, {1, 2, 4}}, {7, {5, 5, 5, 5}}, {8, {3}}, {2, {1, 2, 4}}};
    auto lease = enterInstance(h);
    for (const auto& k : cases) {
        ASSERT_EQ(VYOsetFrameMode(h, k.mode), VYO_StatusOk);
        std::vector<uint8_t> raw;
        // The buffer has room for four blocks, the most any case sends, so a shorter length comes
        // from the mode and not from the buffer.
        FrameTransfer t = readFrameTransfer(lease->slotIndex, raw, 4 * USBCAM_BLOCK_BYTES);
        ASSERT_EQ(t.dataResult, 0);
        ASSERT_EQ(t.length, k.codes.size() * USBCAM_BLOCK_BYTES) << k.mode;
        for (std::size_t b = 0; b < k.codes.size(); ++b)
            EXPECT_EQ(raw[b * USBCAM_BLOCK_BYTES + 4 * 13 + 3], k.codes[b]) << k.mode;
    }
}

// Mode 8 is set first so that the change to 0 is visible in the handle. Mode 0 leaves the camera's
// registers as they are, yet it is still stored as the mode, and the refused modes after it do not
// replace it.
TEST_F(Registers, FrameModeZeroOnlyReadsAndRefusedModesMakeNoTraffic) {
    ASSERT_EQ(VYOsetFrameMode(h, 8), VYO_StatusOk);
    usbcam_sim_clear_events();
    ASSERT_EQ(VYOsetFrameMode(h, 0), VYO_StatusOk);
    EXPECT_EQ(registerReads(), (std::vector<int>{15}));
    EXPECT_TRUE(registerWrites().empty());
    usbcam_sim_clear_events();
    for (VYO_FrameMode bad : {5, 9, -1, 1000}) EXPECT_EQ(VYOsetFrameMode(h, bad), VYO_StatusNotSupported) << bad;
    EXPECT_EQ(usbtest::bulkTransferCount(), 0);
    EXPECT_EQ(enterInstance(h)->frameMode.load(), 0);
}

// A refused mode's event lists the modes there are: exactly those accepted,
// also when the mode comes with the configuration.
std::vector<std::string> modeEvents;
// The callback is a plain function pointer and can capture nothing, so it collects into a variable
// at namespace scope. A test has to clear that before each call it wants to examine. The text is
// copied into a string, so it need not outlive the callback.
void VYO_CALL recordModeEvent(VYO_Handle, VYO_EventId, const char* text) { modeEvents.emplace_back(text); }

TEST_F(Registers, RefusedFrameModesNameTheModesAccepted) {
    VYO_Config c = config(4242);
    c.infoEventEx = recordModeEvent;
    c.verbosity = 1;
    ASSERT_EQ(close(h), VYO_StatusOk);
    h = open(c);
    std::string accepted;
    std::vector<std::pair<VYO_FrameMode, std::vector<std::string>>> refused;
    // The loop runs past both ends of the valid modes, so the accepted list is found by trying and
    // not copied from the library.
    for (VYO_FrameMode mode = -2; mode <= 10; ++mode) {
        modeEvents.clear();
        const VYO_Status st = VYOsetFrameMode(h, mode);
        if (st == VYO_StatusOk) {
            accepted += (accepted.empty() ? "" : ", ") + std::to_string(mode);
            EXPECT_TRUE(modeEvents.empty()) << mode;
        } else {
            EXPECT_EQ(st, VYO_StatusNotSupported) << mode;
            // The events are kept for later because the expected text contains the complete
            // accepted list, which is known only after the loop.
            refused.emplace_back(mode, modeEvents);
        }
    }
    EXPECT_EQ(accepted, "0, 1, 2, 3, 4, 6, 7, 8");
    auto text = [&](VYO_FrameMode mode) {
        return "VYOsetFrameMode: frame mode " + std::to_string(mode) + " is not one of " + accepted;
    };
    for (const auto& [mode, events] : refused) EXPECT_EQ(events, std::vector<std::string>{text(mode)}) << mode;

    ASSERT_EQ(close(h), VYO_StatusOk);
    h = nullptr;
    modeEvents.clear();
    c.frameMode = 5;
    VYO_Handle refusedOpen = nullptr;
    // Opening applies the configured mode through the same check, so the event carries the name
    // VYOsetFrameMode here as well.
    EXPECT_EQ(VYOopen(&c, &refusedOpen), VYO_StatusNotSupported);
    if (refusedOpen != nullptr) VYOclose(&refusedOpen);
    EXPECT_EQ(modeEvents, std::vector<std::string>{text(5)});
    c.frameMode = 0;
    h = open(c);
}

// The stored mode changes only when the whole sequence has succeeded. After a failure the handle
// still reports 3.
TEST_F(Registers, FailedFrameModeKeepsTheStoredMode) {
    ASSERT_EQ(VYOsetFrameMode(h, 3), VYO_StatusOk);
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 2, 16); // the write of register 132
    EXPECT_EQ(VYOsetFrameMode(h, 7), VYO_StatusIllegalOperation);
    VYO_FrameMode held = -1;
    ASSERT_EQ(VYOgetFrameMode(h, &held), VYO_StatusOk);
    EXPECT_EQ(held, 3);
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_FAIL_TRANSFER, 0x88, 0, 0);
    EXPECT_EQ(VYOsetFrameMode(h, 7), VYO_StatusDeviceUnreachable);
}

TEST_F(Registers, IntegrationTimeIsRegister129) {
    ASSERT_EQ(VYOsetIntegrationTime(h, 1234), VYO_StatusOk);
    EXPECT_EQ(simRegister(cam, 129), 1234u);
    uint32_t t = 0;
    ASSERT_EQ(VYOgetIntegrationTime(h, &t), VYO_StatusOk);
    EXPECT_EQ(t, 1234u);
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 0, 16);
    // The same code 16 gives VYO_StatusIllegalOperation when a register is written directly; this
    // setting does not pass the reason on.
    EXPECT_EQ(VYOsetIntegrationTime(h, 1), VYO_StatusDeviceUnreachable); // any failure
    EXPECT_EQ(VYOgetIntegrationTime(h, nullptr), VYO_StatusInvalidParameter);
}

TEST_F(Registers, FrameRateNewFirmwareIsWholeFramesInRegister127) {
    for (uint32_t date : {newFirmware, changeoverDay}) {
        firmware(date);
        // The register holds whole frames per second and the fraction is cut off, not rounded:
        // 25.7 becomes 25.
        ASSERT_EQ(VYOsetFrameRate(h, 25.7f), VYO_StatusOk);
        EXPECT_EQ(simRegister(cam, 127), 25u);
        // Changing the register behind the library's back shows that the getter asks the camera
        // and does not return the rate last set.
        usbcam_sim_set_register(cam, 127, 30);
        float fps = 0;
        ASSERT_EQ(VYOgetFrameRate(h, &fps), VYO_StatusOk);
        EXPECT_EQ(fps, 30.0f);
    }
}

// The register holds 1000000 / (4 * rate), and reading inverts it: 1000000 / (4 * 5000) is 50. A
// period of 0 cannot be inverted, so the rate is then worked out from register 129; 1000 there
// gives 181.818 frames per second, a frame time of 5.5 ms.
TEST_F(Registers, FrameRateOldFirmwareIsAPeriodInRegister131) {
    firmware(oldFirmware);
    ASSERT_EQ(VYOsetFrameRate(h, 50.0f), VYO_StatusOk);
    EXPECT_EQ(simRegister(cam, 131), 5000u); // 1e6 / (50 * 4)
    float fps = 0;
    ASSERT_EQ(VYOgetFrameRate(h, &fps), VYO_StatusOk);
    EXPECT_FLOAT_EQ(fps, 50.0f);
    // Period 0: the rate follows from the integration time.
    usbcam_sim_set_register(cam, 131, 0);
    usbcam_sim_set_register(cam, 129, 1000);
    ASSERT_EQ(VYOgetFrameRate(h, &fps), VYO_StatusOk);
    EXPECT_NEAR(fps, 181.818f, 0.001f);
}

// Each register holds only some rates: one it cannot hold is refused before
// anything is written, and the event says which rates fit.
std::vector<std::string> rateEvents;
void VYO_CALL recordRateEvent(VYO_Handle, VYO_EventId, const char* text) { rateEvents.emplace_back(text); }

TEST_F(Registers, FrameRateTheRegisterCannotHoldIsRefusedBeforeAnyWrite) {
    VYO_Config c = config(4242);
    c.infoEventEx = recordRateEvent;
    c.verbosity = 1;
    ASSERT_EQ(close(h), VYO_StatusOk);
    h = open(c);
    // Rates are judged by what the register would hold. New firmware: 0.99 truncates to 0 and is
    // refused, and the upper limit is that of a signed 32-bit number. Old firmware: 250000 gives
    // 1000000 / 1000000 = 1, the shortest period; 250001 gives just under 1, which truncates to 0;
    // 0.000001 gives 2.5e11, too large for 32 bits.
    struct Case {
        uint32_t firmware;
        float rate;
        std::optional<uint32_t> written; // register 127 (new) or 131 (old); none: refused
        const char* holds;
    } cases[] = {
        {newFirmware, 0.5f, std::nullopt, "whole rates of 1 to 2147483647"}, // 0 would leave it unpaced
        {newFirmware, 0.99f, std::nullopt, "whole rates of 1 to 2147483647"},
        {newFirmware, 1.0f, 1u, nullptr},
        {newFirmware, 2147483520.0f, 2147483520u, nullptr}, // read back as a signed number
        {newFirmware, 2147483648.0f, std::nullopt, "whole rates of 1 to 2147483647"},
        {newFirmware, 5e9f, std::nullopt, "whole rates of 1 to 2147483647"},
        {oldFirmware, 250000.0f, 1u, nullptr},
        {oldFirmware, 250001.0f, std::nullopt, "rates up to 250000"}, // a period of 0: from the integration time
        {oldFirmware, 0.25f, 1000000u, nullptr},
        {oldFirmware, 1e-6f, std::nullopt, "rates up to 250000"}, // beyond 32 bits
        {newFirmware, 0.0f, std::nullopt, "above 0"},
        {oldFirmware, -1.0f, std::nullopt, "above 0"},
        {newFirmware, std::numeric_limits<float>::quiet_NaN(), std::nullopt, "above 0"},
        {oldFirmware, std::numeric_limits<float>::infinity(), std::nullopt, "above 0"},
    };
    for (const Case& k : cases) {
        firmware(k.firmware);
        const unsigned reg = k.firmware == newFirmware ? 127 : 131;
        // 77 is not an expected result of any case, so finding it again proves that a refused rate
        // left the register alone.
        usbcam_sim_set_register(cam, reg, 77);
        usbcam_sim_clear_events();
        rateEvents.clear();
        const VYO_Status st = VYOsetFrameRate(h, k.rate);
        if (k.written) {
            EXPECT_EQ(st, VYO_StatusOk) << k.rate;
            EXPECT_EQ(simRegister(cam, reg), *k.written) << k.rate;
            EXPECT_TRUE(rateEvents.empty()) << k.rate;
            // Leaving here keeps the accepted cases, whose holds is null, away from the text
            // search below.
            continue;
        }
        EXPECT_EQ(st, VYO_StatusInvalidParameter) << k.rate;
        EXPECT_TRUE(registerWrites().empty()) << k.rate;
        EXPECT_EQ(simRegister(cam, reg), 77u) << k.rate;
        ASSERT_EQ(rateEvents.size(), 1u) << k.rate;
        // rfind with position 0 matches at the start only, so this checks a prefix.
        EXPECT_EQ(rateEvents[0].rfind("VYOsetFrameRate: ", 0), 0u) << rateEvents[0];
        EXPECT_NE(rateEvents[0].find(k.holds), std::string::npos) << rateEvents[0];
    }
}

TEST_F(Registers, FrameRateThatIsNotAPositiveNumberIsRefusedWithoutTraffic) {
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()})
        EXPECT_EQ(VYOsetFrameRate(h, bad), VYO_StatusInvalidParameter) << bad;
    // These values are wrong for either generation, so they are refused before even the firmware
    // date is read.
    EXPECT_EQ(usbtest::bulkTransferCount(), 0);
    EXPECT_EQ(VYOgetFrameRate(h, nullptr), VYO_StatusInvalidParameter);
}

// New firmware: one register per frequency, then the frequency written again
// after a second (the only slow tests of this file).
TEST_F(Registers, GlobalOffsetNewFirmwareAt20MHz) {
    firmware(newFirmware);
    // 55 differs from the offset to come, so finding -12 here later proves that the camera itself
    // replaced it.
    usbcam_sim_set_register(cam, 134, 55);
    ASSERT_EQ(VYOsetGlobalOffset(h, -12.7f), VYO_StatusOk);
    // The offset must be in register 124 before the frequency is written, because that write is
    // what applies it. -12.7 is cut to -12 and sent as its 32-bit two's complement pattern.
    EXPECT_EQ(registerWrites(), (std::vector<std::pair<int, uint32_t>>{{124, static_cast<uint32_t>(-12)},
                                                                       {130, 20000000}}));
    // Writing the frequency makes the camera apply its offset, which 134 reports.
    EXPECT_EQ(simRegister(cam, 134), static_cast<uint32_t>(-12));
    float offset = 0;
    ASSERT_EQ(VYOgetGlobalOffset(h, &offset), VYO_StatusOk);
    EXPECT_EQ(offset, -12.0f);

    usbcam_sim_clear_events();
    ASSERT_EQ(VYOsetGlobalOffset(h, 0.4f), VYO_StatusOk);
    // 0.4 is cut to 0, and a zero offset takes one more step than the others: 134 is written
    // directly after the frequency.
    EXPECT_EQ(registerWrites(), (std::vector<std::pair<int, uint32_t>>{{124, 0}, {130, 20000000}, {134, 0}}));
}

TEST_F(Registers, GlobalOffsetNewFirmwareRefusesUnknownFrequenciesAndNonNumbers) {
    firmware(newFirmware);
    usbcam_sim_set_register(cam, 130, 12000000);
    EXPECT_EQ(VYOsetGlobalOffset(h, 5.0f), VYO_StatusInvalidParameter);
    usbcam_sim_set_register(cam, 130, 30000000);
    EXPECT_EQ(VYOsetGlobalOffset(h, std::numeric_limits<float>::quiet_NaN()), VYO_StatusInvalidParameter);
    // 3e9 is a proper number but does not fit a signed 32-bit register. As with the NaN, nothing
    // may be written, not even the frequency.
    EXPECT_EQ(VYOsetGlobalOffset(h, 3e9f), VYO_StatusInvalidParameter);
    EXPECT_TRUE(registerWrites().empty());
}

TEST_F(Registers, GlobalOffsetOldFirmwareWrapsNegativeOffsets) {
    firmware(oldFirmware);
    ASSERT_EQ(VYOsetGlobalOffset(h, -100.0f), VYO_StatusOk);
    // This generation stores no negative numbers, so the offset is folded into the unambiguous
    // range: at 20 MHz that is 7494 whole millimetres, and 7494 - 100 is 7394. Reading takes the
    // range off again, except that a stored 0 stays 0 and does not become a whole negative range.
    EXPECT_EQ(simRegister(cam, 134), 7394u);
    float offset = 0;
    ASSERT_EQ(VYOgetGlobalOffset(h, &offset), VYO_StatusOk);
    EXPECT_EQ(offset, -100.0f);
    usbcam_sim_set_register(cam, 134, 0);
    ASSERT_EQ(VYOgetGlobalOffset(h, &offset), VYO_StatusOk);
    EXPECT_EQ(offset, 0.0f);
}

// Reading the offset draws the line a day later than isNewFirmware does: 16 July 2014 counts as
// new for the frame rate, but its offset is still unfolded like that of old firmware. From 17 July
// the register is read as a plain signed number.
TEST_F(Registers, GlobalOffsetReadUsesTheOldEncodingOnTheChangeoverDay) {
    usbcam_sim_set_register(cam, 134, static_cast<uint32_t>(-25));
    float offset = 0;
    firmware(0x17072014);
    ASSERT_EQ(VYOgetGlobalOffset(h, &offset), VYO_StatusOk);
    EXPECT_EQ(offset, -25.0f);
    usbcam_sim_set_register(cam, 134, 7394);
    firmware(changeoverDay);
    usbcam_sim_clear_events();
    ASSERT_EQ(VYOgetGlobalOffset(h, &offset), VYO_StatusOk);
    EXPECT_EQ(offset, -100.0f);
    // The old encoding needs the frequency as well, to know the range to take off.
    EXPECT_EQ(registerReads(), (std::vector<int>{2, 134, 130}));
}

// At 0 Hz there is no range: only a negative offset (folded into the range
// when set) and a non-zero register (unfolded when read) need it.
TEST_F(Registers, GlobalOffsetOldFirmwareWithoutFrequencyNeedsTheRangeOnlyToFold) {
    firmware(oldFirmware);
    usbcam_sim_set_register(cam, 130, 0);
    usbcam_sim_set_register(cam, 134, 100);
    EXPECT_EQ(VYOsetGlobalOffset(h, -10.0f), VYO_StatusInvalidConfiguration);
    EXPECT_TRUE(registerWrites().empty());
    // The 1 is a marker: a getter that fails must leave the caller's variable untouched.
    float offset = 1;
    EXPECT_EQ(VYOgetGlobalOffset(h, &offset), VYO_StatusInvalidConfiguration);
    EXPECT_EQ(offset, 1.0f);

    // A positive offset goes into register 134 as it is, so it succeeds even without a range.
    EXPECT_EQ(VYOsetGlobalOffset(h, 100.0f), VYO_StatusOk);
    EXPECT_EQ(registerWrites(), (std::vector<std::pair<int, uint32_t>>{{134, 100}}));
    usbcam_sim_set_register(cam, 134, 0);
    EXPECT_EQ(VYOgetGlobalOffset(h, &offset), VYO_StatusOk);
    EXPECT_EQ(offset, 0.0f);
}

TEST_F(Registers, SettingsReportUnreachableWhenARegisterReadFails) {
    float f = 0;
    // The fault is injected again before each call so that every function meets a failure of its
    // own.
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_FAIL_TRANSFER, 0x88, 0, 0);
    EXPECT_EQ(VYOgetFrameRate(h, &f), VYO_StatusDeviceUnreachable);
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_FAIL_TRANSFER, 0x88, 0, 0);
    EXPECT_EQ(VYOsetGlobalOffset(h, 1.0f), VYO_StatusDeviceUnreachable);
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_FAIL_TRANSFER, 0x06, 0, 0);
    EXPECT_EQ(VYOgetGlobalOffset(h, &f), VYO_StatusDeviceUnreachable);
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_FAIL_TRANSFER, 0x06, 0, 0);
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(h, 1, &v, nullptr), VYO_StatusDeviceUnreachable);
}

TEST_F(Registers, WriteCurrentConfigToNvmStoresOnce) {
    ASSERT_EQ(VYOwriteCurrentConfigToNvm(h), VYO_StatusOk);
    EXPECT_EQ(usbcam_sim_commit_count(cam, 1), 1);
    // With the simulator's unlock word changed the store fails, and the caller learns no more than
    // that the camera could not be reached.
    usbcam_sim_set_unlock_word(cam, 1);
    EXPECT_EQ(VYOwriteCurrentConfigToNvm(h), VYO_StatusDeviceUnreachable);
}

TEST_F(Registers, FunctionsTheCameraDoesNotOffer) {
    EXPECT_EQ(VYOrestoreDefaultConfig(h), VYO_StatusNotSupported);
    // The handle is checked before the answer that the function is not offered, so a null handle
    // gives the parameter error.
    EXPECT_EQ(VYOrestoreDefaultConfig(nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOsendReset(h), VYO_StatusNotSupported);
    EXPECT_EQ(VYOsetControlCrcEnabled(h, 1), VYO_StatusNotSupported);
    EXPECT_EQ(VYOsetKeepAliveMsgInterval(h, 1.0f), VYO_StatusNotSupported);
    EXPECT_EQ(VYOstopDiscovery(), VYO_StatusNotSupported);
    uint32_t f = 0;
    EXPECT_EQ(VYOgetModulationFrequency(h, &f), VYO_StatusNotSupported);
    EXPECT_EQ(usbtest::bulkTransferCount(), 0);
}

TEST_F(Registers, ClosedOrUnknownHandlesAreRefused) {
    uint32_t v = 0;
    float f = 0;
    // The value is copied before the close so that a handle that was valid once can be tried as
    // well as a null one and one that this test never opened.
    VYO_Handle closed = h;
    ASSERT_EQ(close(h), VYO_StatusOk);
    for (VYO_Handle bad : {closed, static_cast<VYO_Handle>(nullptr), toHandle(0x7FFFFFFF)}) {
        EXPECT_EQ(VYOreadRegister(bad, 1, &v, nullptr), VYO_StatusInvalidParameter);
        EXPECT_EQ(VYOwriteRegister(bad, 1, &v, nullptr), VYO_StatusInvalidParameter);
        EXPECT_EQ(VYOsetFrameMode(bad, 1), VYO_StatusInvalidParameter);
        EXPECT_EQ(VYOgetFrameRate(bad, &f), VYO_StatusInvalidParameter);
        EXPECT_EQ(VYOsetGlobalOffset(bad, 1), VYO_StatusInvalidParameter);
        EXPECT_EQ(VYOwriteCurrentConfigToNvm(bad), VYO_StatusInvalidParameter);
    }
    // The count covers the close too, so neither closing the camera nor the refused calls made a
    // bulk transfer.
    EXPECT_EQ(usbtest::bulkTransferCount(), 0);
}

} // namespace
