// A sequence of data datagrams into the reassembler. Every frame it completes
// must be exactly as long as the frame size its packets announce, and must
// either decode into a well-formed frame or be refused cleanly.
//
// Input: records of [control byte][length, 2 bytes big-endian][datagram].
// Control bit 0 makes the length field agree with the datagram, bit 1 seals it
// with a correct CRC-32, bit 2 gives the frame bytes a correct header
// checksum when the datagram holds the frame header, as a camera would, and
// bit 3 has the stream fall silent before the datagram; the fuzzer still
// decides every other byte.
#include "common/byte_order.h"
#include "net/checksums.h"
#include "common/frame.h"
#include "net/frame_decoder.h"
#include "fuzz_checks.h"
#include "net/udp_reassembler.h"

using vyo::net::DatagramOutcome;
using vyo::net::udpPacketHeaderSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vyo::net::UdpReassembler reassembler;
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t control = data[pos];
        std::size_t len = vyo::loadBe16(data + pos + 1);
        pos += 3;
        if (len > size - pos) len = size - pos;
        vyo::fuzz::ExactCopy datagram(data + pos, len);
        pos += len;
        uint8_t* d = datagram.data();
        if (len >= udpPacketHeaderSize) {
            const uint16_t index = vyo::loadBe16(d + 4);
            if ((control & 4) != 0 && index == 0 && len >= udpPacketHeaderSize + vyo::net::frameHeaderSize) {
                uint8_t* header = d + udpPacketHeaderSize;
                vyo::storeBe16(header + 62, vyo::net::calcCrc16(header + 2, 60));
            }
            if ((control & 1) != 0) vyo::storeBe16(d + 6, static_cast<uint16_t>(len - udpPacketHeaderSize));
            if ((control & 2) != 0) {
                vyo::storeBe32(d + 12, 0);
                vyo::storeBe32(d + 12, vyo::net::calcCrc32(d, len));
            }
        }
        if ((control & 8) != 0) FUZZ_CHECK(reassembler.streamSilent() <= 2);
        const uint32_t announcedFrameSize = len >= udpPacketHeaderSize ? vyo::loadBe32(d + 8) : 0;
        const DatagramOutcome outcome = reassembler.addDatagram(datagram.span());
        FUZZ_CHECK(reassembler.slotCapacity() <= vyo::net::maxSlotCapacity);
        // The stream counters' notes: one datagram gives up at most three
        // frames (the one restarted for its counter, then, by a growth, the
        // other and its own), and only a datagram that passed the checks and
        // found its slot filled is called a repeat.
        FUZZ_CHECK(reassembler.framesAbandoned() <= 3);
        FUZZ_CHECK(!reassembler.repeated() || outcome == DatagramOutcome::stored ||
                   outcome == DatagramOutcome::frameComplete || outcome == DatagramOutcome::alreadyAssembled ||
                   outcome == DatagramOutcome::assemblyMismatch);
        if (outcome != DatagramOutcome::frameComplete) continue;

        const std::span<const uint8_t> frameBytes = reassembler.frame();
        FUZZ_CHECK(frameBytes.size() == announcedFrameSize);
        // Decode from an exact copy, as the data thread hands the bytes on.
        vyo::fuzz::ExactCopy assembled(frameBytes.data(), frameBytes.size());
        VYO_Frame* frame = nullptr;
        const VYO_Status st = vyo::net::decodeFrame(assembled.span(), &frame);
        if (st == VYO_StatusOk) {
            vyo::FramePtr owned(frame);
            FUZZ_CHECK(vyo::fuzz::checkFrameShape(frame) + vyo::net::frameHeaderSize <= assembled.size());
        } else {
            FUZZ_CHECK(frame == nullptr);
        }
    }
    return 0;
}
