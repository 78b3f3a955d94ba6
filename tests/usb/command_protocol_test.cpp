// The bulk command protocol on the wire: header bytes, replies, result
// codes, data reads and the frame fetch, against a simulated camera.
#include <gtest/gtest.h>

#include <string>

#include "usb/command_protocol.h"
#include "usb/camera_selection.h"
#include "usb/device_table.h"
#include "usb/usb_results.h"
#include "usb/usb_settings.h"
#include "usb_sim_fixture.h"

using namespace vyo::usb;
using vyo::test::usb::commandWrites;
using vyo::test::usb::simEvents;

namespace {

using Bytes = std::vector<uint8_t>;

// These tests pin down the bytes exchanged with the camera, using the simulator's log of USB
// events as the witness. The first ones build headers without a device. The others connect a
// simulated camera, issue one library call, then compare its result and outputs with the recorded
// writes, reads, endpoints and timeouts. Faults are queued on the simulator before the call they
// should hit. The fixture empties the log after connecting, so expected event counts cover the
// test's own traffic.
Bytes headerBytes(const CommandHeader& h) { return Bytes(h.bytes.begin(), h.bytes.begin() + h.size); }

TEST(CommandHeader, BytesOfEachCommand) {
    EXPECT_EQ(headerBytes(buildCommandHeader(commandRegisterRead, 1, 5)), (Bytes{8, 0, 0, 0, 0x20, 0, 1, 5}));
    // A value adds four bytes, so the length grows from 8 to 12. The length goes out low byte
    // first, the value high byte first: 0x11223344 becomes 0x11, 0x22, 0x33, 0x44.
    EXPECT_EQ(headerBytes(buildCommandHeader(commandRegisterWrite, 1, 129, 0x11223344)),
              (Bytes{12, 0, 0, 0, 0x30, 0, 1, 129, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(headerBytes(buildCommandHeader(commandDataRead, 0, 0)), (Bytes{8, 0, 0, 0, 0x40, 0, 0, 0}));
    EXPECT_EQ(headerBytes(buildCommandHeader(commandFlash, 0, 21, 0x5AFEC0DE)),
              (Bytes{12, 0, 0, 0, 0x10, 0, 0, 21, 0x5A, 0xFE, 0xC0, 0xDE}));
    // A file transfer counts its payload in the length: 12 + 0x10203 bytes.
    EXPECT_EQ(headerBytes(buildCommandHeader(commandFlash, 0, fileTransferAddress, 0xA0, 0x10203)),
              (Bytes{0x0F, 0x02, 0x01, 0, 0x10, 0, 0, 0x13, 0, 0, 0, 0xA0}));
}

struct CodeCase {
    uint8_t code;
    int result;
};

// Runs the same read and write against one camera result code per instance. It attaches its own
// camera and does not use the connected fixture further down.
class ResultCodes : public vyo::test::usb::SimTest, public ::testing::WithParamInterface<CodeCase> {};

// Register commands map the camera's result code; both replies are read
// whatever the code, and a refused read leaves the value output alone.
TEST_P(ResultCodes, MapRegisterCommandsAndKeepTheProtocolInStep) {
    EXPECT_EQ(registerResultForCode(GetParam().code), GetParam().result);
    int cam = usbcam_sim_attach(1);
    usbcam_sim_set_register(cam, 40, 0xCAFE);
    uint32_t slot = 0;
    ASSERT_EQ(connectFirstDevice(slot), usbOk);

    // The injected code hits one command, so it is queued again before the write below.
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 0, GetParam().code);
    uint32_t value = 0x77;
    EXPECT_EQ(readRegister(slot, 40, value), GetParam().result);
    // Code 2 gives -14 and leaves 0x77 in place; code 8 counts as success and delivers 0xCAFE.
    EXPECT_EQ(value, GetParam().result == usbOk ? 0xCAFEu : 0x77u);

    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 0, GetParam().code);
    EXPECT_EQ(writeRegister(slot, 41, 9), GetParam().result);
    // Still in step: the next exchange gets its own replies.
    EXPECT_EQ(readRegister(slot, 40, value), usbOk);
    EXPECT_EQ(value, 0xCAFEu);
    EXPECT_EQ(releaseSlot(slot), usbOk);
}

// Codes 2, 4, 16 and 32 have errors of their own. The others listed, such as 1, 8 and 255, come
// out as usbOk for register commands.
INSTANTIATE_TEST_SUITE_P(Table, ResultCodes,
                         ::testing::Values(CodeCase{0, usbOk}, CodeCase{2, -14}, CodeCase{4, -19}, CodeCase{16, -16},
                                           CodeCase{32, -17}, CodeCase{8, usbOk}, CodeCase{1, usbOk},
                                           CodeCase{255, usbOk}),
                         [](const auto& info) { return "code_" + std::to_string(info.param.code); });

// Connects one camera per test and keeps its simulator number and its slot, since faults go to the
// former and library calls to the latter.
class CommandProtocol : public vyo::test::usb::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        cam = usbcam_sim_attach(77);
        ASSERT_EQ(connectFirstDevice(slot), usbOk);
        // Connecting already flushes two endpoints with bulk reads; without this they would be
        // counted in the tests below.
        usbcam_sim_clear_events();
    }
    void TearDown() override {
        // The result is not checked because a test may have released the slot itself, in which
        // case this second release is refused.
        releaseSlot(slot);
        SimTest::TearDown();
    }
    int cam = -1;
    uint32_t slot = 0;
};

TEST_F(CommandProtocol, RegisterReadIsHeaderThenTwoFourByteReplies) {
    usbcam_sim_set_register(cam, 200, 0x01020304);
    uint32_t value = 0;
    ASSERT_EQ(readRegister(slot, 200, value), usbOk);
    EXPECT_EQ(value, 0x01020304u);
    // One write and two reads: the header, the status reply, then the value reply.
    auto ev = simEvents();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].kind, USBCAM_EV_BULK_WRITE);
    EXPECT_EQ(Bytes(ev[0].data, ev[0].data + ev[0].dataLen), (Bytes{8, 0, 0, 0, 0x20, 0, 1, 200}));
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(ev[i].kind, USBCAM_EV_BULK_READ);
        // The top bit of a USB endpoint address marks the direction to the host, so replies come
        // in on 0x88 while commands go out on 0x06.
        EXPECT_EQ(ev[i].endpoint, 0x88);
        EXPECT_EQ(ev[i].requested, 4);
        EXPECT_EQ(ev[i].timeout, 5000);
    }
}

TEST_F(CommandProtocol, RegisterWriteSendsValueBigEndian) {
    ASSERT_EQ(writeRegister(slot, 129, 0xA1B2C3D4), usbOk);
    EXPECT_EQ(vyo::test::usb::simRegister(cam, 129), 0xA1B2C3D4u);
    auto writes = commandWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (Bytes{12, 0, 0, 0, 0x30, 0, 1, 129, 0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(simEvents().size(), 3u); // header, status, second reply
}

// Address 256 is turned down before a header is sent, and an empty buffer counts as a data read
// already done. The value output keeps its 5.
TEST_F(CommandProtocol, AddressAboveCameraRangeAndEmptyDataReadMakeNoTraffic) {
    uint32_t value = 5;
    EXPECT_EQ(readRegister(slot, 256, value), usbBadAddress);
    EXPECT_EQ(writeRegister(slot, 256, 1), usbBadAddress);
    EXPECT_EQ(readDataBlock(slot, {}), usbOk);
    EXPECT_EQ(vyo::test::usb::bulkTransferCount(), 0);
    EXPECT_EQ(value, 5u);
}

TEST_F(CommandProtocol, BadSlotOrReleasedSlotIsRefusedBeforeTraffic) {
    uint32_t value = 0;
    // The table has slots 0 to 9, so 10 is the first number outside it. The free slot further down
    // is within range but has no camera open, and gets the same answer.
    EXPECT_EQ(readRegister(10, 1, value), usbBadSlot);
    EXPECT_EQ(writeRegister(12345, 1, 0), usbBadSlot);
    uint32_t freeSlot = slot == 0 ? 1 : 0;
    EXPECT_EQ(readRegister(freeSlot, 1, value), usbBadSlot);
    EXPECT_EQ(commitFlash(freeSlot, 1), usbBadSlot);
    EXPECT_EQ(vyo::test::usb::bulkTransferCount(), 0);
}

// One way to break a register read. The skip count lets that many transfers on the endpoint
// through first: on 0x88, 0 hits the status reply and 1 the value reply. For a short transfer the
// value is the number of bytes cut off, so 3 leaves one byte of a four-byte reply and 1 leaves
// three.
struct TransferFault {
    const char* name;
    usbcam_fault_kind kind;
    int endpoint;
    unsigned skip;
    int value;
};

class FailedTransfers : public CommandProtocol, public ::testing::WithParamInterface<TransferFault> {};

// Any failed transfer of a register exchange, a short reply among them, ends it with -3.
TEST_P(FailedTransfers, EndRegisterExchangesWithMinus3) {
    const TransferFault& f = GetParam();
    usbcam_sim_inject_fault(cam, f.kind, f.endpoint, f.skip, f.value);
    uint32_t value = 0x55;
    EXPECT_EQ(readRegister(slot, 1, value), usbTransferFailed);
    // The output stays untouched even when the status reply arrived and the value reply was the
    // one that failed.
    EXPECT_EQ(value, 0x55u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedTransfers,
    ::testing::Values(TransferFault{"HeaderWriteFails", USBCAM_FAULT_FAIL_TRANSFER, 0x06, 0, 0},
                      TransferFault{"HeaderWriteShort", USBCAM_FAULT_SHORT_TRANSFER, 0x06, 0, 1},
                      TransferFault{"StatusTimesOut", USBCAM_FAULT_TIMEOUT, 0x88, 0, 0},
                      TransferFault{"StatusOneByte", USBCAM_FAULT_SHORT_TRANSFER, 0x88, 0, 3},
                      TransferFault{"ValueFails", USBCAM_FAULT_FAIL_TRANSFER, 0x88, 1, 0},
                      TransferFault{"ValueThreeBytes", USBCAM_FAULT_SHORT_TRANSFER, 0x88, 1, 1},
                      TransferFault{"UnpluggedBeforeValue", USBCAM_FAULT_UNPLUG, 0x88, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The fetch takes two commands: register 3 gives the byte count, and a data read then collects
// that many bytes. The result keeps the two steps apart, so a caller can tell which of them
// failed.
TEST_F(CommandProtocol, FrameTransferReadsRegister3ThenThatManyBytes) {
    std::vector<uint8_t> raw;
    FrameTransfer t = readFrameTransfer(slot, raw, 4 * USBCAM_BLOCK_BYTES);
    ASSERT_EQ(t.registerResult, usbOk);
    ASSERT_EQ(t.dataResult, usbOk);
    ASSERT_EQ(t.length, 3u * USBCAM_BLOCK_BYTES); // default layout: codes 1, 2, 4
    ASSERT_EQ(raw.size(), t.length);
    uint32_t n = usbcam_sim_frame_counter(cam);
    // Reads a header word, high byte first, from the given block. It asks raw for its data at each
    // call, so after the second fetch the same lambda reads the new frame.
    auto word = [&](int block, int w) {
        const uint8_t* p = raw.data() + block * USBCAM_BLOCK_BYTES + 4 * w;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    };
    EXPECT_EQ(word(0, 13), 1u);
    EXPECT_EQ(word(1, 13), 2u);
    EXPECT_EQ(word(2, 13), 4u);
    EXPECT_EQ(word(0, 106), n);
    // Output pixel (0, 0) is stored at 512 + 318, pixel (1, 0) at 512 + 638.
    const uint8_t* block1 = raw.data() + USBCAM_BLOCK_BYTES;
    // Pixels are stored low byte first, unlike the header words. Byte 318 is sample 159, the last
    // of the first 160, and byte 638 is sample 319: one step in x moves 160 samples through the
    // block.
    EXPECT_EQ(block1[512 + 318] | (block1[512 + 319] << 8), usbcam_default_code(2, n, 0, 0));
    EXPECT_EQ(block1[512 + 638] | (block1[512 + 639] << 8), usbcam_default_code(2, n, 1, 0));

    auto writes = commandWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (Bytes{8, 0, 0, 0, 0x20, 0, 1, 3}));
    EXPECT_EQ(writes[1], (Bytes{8, 0, 0, 0, 0x40, 0, 0, 0}));

    // The next fetch is the next frame, into the same buffer.
    const uint8_t* before = raw.data();
    t = readFrameTransfer(slot, raw, 4 * USBCAM_BLOCK_BYTES);
    EXPECT_EQ(t.dataResult, usbOk);
    EXPECT_EQ(word(0, 106), n + 1);
    EXPECT_EQ(raw.data(), before);
}

TEST_F(CommandProtocol, ShortFrameEndsWithMinus9AndTooLongWithMinus99) {
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_SHORT_FRAME, 0, 0, 100);
    std::vector<uint8_t> raw;
    EXPECT_EQ(readFrameTransfer(slot, raw, 4 * USBCAM_BLOCK_BYTES).dataResult, usbShortData);
    // The last argument caps the transfer. The camera announces three blocks here and one is
    // allowed, so the register step succeeds and the data step reports usbOutOfMemory.
    FrameTransfer t = readFrameTransfer(slot, raw, USBCAM_BLOCK_BYTES);
    EXPECT_EQ(t.registerResult, usbOk);
    EXPECT_EQ(t.dataResult, usbOutOfMemory);
}

TEST_F(CommandProtocol, DataReadRefusedByTheCameraIsMinus12) {
    std::vector<uint8_t> buffer(USBCAM_BLOCK_BYTES);
    // Code 1 passes as success for a register command, but a data read refuses it.
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_STATUS_CODE, 0, 0, 1);
    EXPECT_EQ(readDataBlock(slot, buffer), usbRefused);
    // Here the status is accepted and the data endpoint 0x82 fails, which is reported as short
    // data and not as a refusal.
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_FAIL_TRANSFER, 0x82, 0, 0);
    EXPECT_EQ(readDataBlock(slot, buffer), usbShortData);
}

TEST_F(CommandProtocol, FlashCommandsWaitSixtySecondsForTheirStatus) {
    ASSERT_EQ(commitFlash(slot, 1), usbOk);
    EXPECT_EQ(usbcam_sim_commit_count(cam, 1), 1);
    auto writes = commandWrites();
    // A commit is three commands: the unlock word to address 21, the type to address 20, then zero
    // to address 21 to lock again. Each reads a single status reply, where register commands read
    // two, hence the three reads counted below.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], (Bytes{12, 0, 0, 0, 0x10, 0, 0, 21, 0x5A, 0xFE, 0xC0, 0xDE}));
    EXPECT_EQ(writes[1], (Bytes{12, 0, 0, 0, 0x10, 0, 0, 20, 0, 0, 0, 1}));
    EXPECT_EQ(writes[2], (Bytes{12, 0, 0, 0, 0x10, 0, 0, 21, 0, 0, 0, 0}));
    int statusReads = 0;
    for (const auto& e : simEvents())
        if (e.kind == USBCAM_EV_BULK_READ) {
            ++statusReads;
            EXPECT_EQ(e.timeout, 60000);
        }
    EXPECT_EQ(statusReads, 3);
    static_assert(VYO_USB_UNLOCK_WORD == USBCAM_DEFAULT_UNLOCK_WORD, "the camera's unlock word");
}

TEST_F(CommandProtocol, CommitStopsAtTheFirstRefusal) {
    // The camera now expects another word than the one the library sends, so it stays locked when
    // the commit command arrives.
    usbcam_sim_set_unlock_word(cam, 0x1234);
    EXPECT_EQ(commitFlash(slot, 1), usbRefused);
    EXPECT_EQ(commandWrites().size(), 2u); // unlock accepted, command refused, no lock
    EXPECT_EQ(usbcam_sim_commit_count(cam, 1), 0);
}

TEST_F(CommandProtocol, FileTransferSendsHeaderPayloadAndReadsStatus) {
    Bytes payload{9, 8, 7, 6, 5};
    ASSERT_EQ(transferFile(slot, transferTypeWiggling, payload, false), usbOk);
    auto writes = commandWrites();
    ASSERT_EQ(writes.size(), 2u);
    // The length is 12 header bytes plus 5 payload bytes, 17. The payload follows as a separate
    // write, and with false as the last argument no commit commands come after it.
    EXPECT_EQ(writes[0], (Bytes{17, 0, 0, 0, 0x10, 0, 0, 0x13, 0, 0, 0, 16}));
    EXPECT_EQ(writes[1], payload);
    Bytes stored(16);
    EXPECT_EQ(usbcam_sim_get_upload(cam, 16, stored.data(), stored.size()), payload.size());
    EXPECT_EQ(usbcam_sim_commit_count(cam, 16), 0);
}

TEST_F(CommandProtocol, ExchangeOnAnUnpluggedCameraFailsAndTheSlotStillReleases) {
    usbcam_sim_detach(cam);
    uint32_t value = 0;
    EXPECT_EQ(readRegister(slot, 1, value), usbTransferFailed);
    std::vector<uint8_t> raw;
    EXPECT_EQ(readFrameTransfer(slot, raw, 4 * USBCAM_BLOCK_BYTES).registerResult, usbTransferFailed);
    // Releasing works without the camera. Afterwards the same read fails on the slot number,
    // before a transfer is tried.
    EXPECT_EQ(releaseSlot(slot), usbOk);
    EXPECT_EQ(readRegister(slot, 1, value), usbBadSlot);
}

} // namespace
