// Assembled frame bytes from the camera into a frame. Whatever the header
// claims, the decoder may read only the bytes it was given, and a frame it
// hands out must carry exactly the images that fit after the header.
#include "common/byte_order.h"
#include "net/checksums.h"
#include "common/frame.h"
#include "net/frame_decoder.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vyo::fuzz::ExactCopy input(data, size);
    // Most random headers fail the checksum; let half the inputs carry a
    // correct one so the image walk behind it is reached as well.
    if (size >= vyo::net::frameHeaderSize && (input.data()[1] & 1) != 0) {
        vyo::storeBe16(input.data() + 62, vyo::net::calcCrc16(input.data() + 2, 60));
    }
    VYO_Frame* frame = nullptr;
    const VYO_Status st = vyo::net::decodeFrame(input.span(), &frame);
    if (st != VYO_StatusOk) {
        FUZZ_CHECK(frame == nullptr);
        FUZZ_CHECK(st == VYO_StatusInvalidProtocolVersion || st == VYO_StatusProtocolViolation ||
                   st == VYO_StatusUnexpectedDataFormat || st == VYO_StatusOutOfMemory);
        return 0;
    }
    vyo::FramePtr owned(frame);
    FUZZ_CHECK(size >= vyo::net::frameHeaderSize);
    FUZZ_CHECK(vyo::loadBe16(input.data() + 2) == 3);
    const uint16_t crc = vyo::loadBe16(input.data() + 62);
    FUZZ_CHECK(crc != 0xFFFF && crc == vyo::net::calcCrc16(input.data() + 2, 60));
    FUZZ_CHECK(frame->channelCount == input.data()[8]);
    const std::size_t imageBytes = vyo::fuzz::checkFrameShape(frame);
    FUZZ_CHECK(vyo::net::frameHeaderSize + imageBytes <= size);

    // The copy the application would make is as good as the original.
    VYO_Frame* copy = nullptr;
    copy = vyo::cloneFrame(*frame);
    FUZZ_CHECK(copy != nullptr);
    vyo::FramePtr ownedCopy(copy);
    FUZZ_CHECK(vyo::fuzz::checkFrameShape(copy) == imageBytes);
    return 0;
}
