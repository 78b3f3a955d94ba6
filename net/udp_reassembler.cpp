#include "udp_reassembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "checksums.h"

namespace vyo::net {

namespace {

constexpr uint16_t packetVersion = 1;
constexpr uint8_t skipCrcFlag = 0x01;

// CRC-32 of the datagram with its CRC field (bytes 12 to 15) taken as zero,
// without writing to the datagram: the header is copied with the field
// cleared, the payload continues the same CRC.
uint32_t datagramCrc(std::span<const uint8_t> d) {
    uint8_t header[udpPacketHeaderSize];
    std::memcpy(header, d.data(), sizeof header);
    std::memset(header + 12, 0, 4);
    const uint32_t crc = calcCrc32(0, header, sizeof header);
    return calcCrc32(crc, d.data() + sizeof header, d.size() - sizeof header);
}

uint32_t distance(int32_t a, int32_t b) { return static_cast<uint32_t>(std::abs(a - b)); }

// How many packets a header says its frame has: its frame size over its
// payload length, rounded up (the last packet may be shorter, so a shorter
// one overstates the count, never understates it), at most the largest
// capacity. A packet without payload announces none.
uint32_t announcedPackets(uint32_t frameSize, uint32_t payloadLength) {
    if (payloadLength == 0) return 0;
    const uint64_t packets = (uint64_t{frameSize} + payloadLength - 1) / payloadLength;
    return static_cast<uint32_t>(std::min<uint64_t>(packets, maxSlotCapacity));
}

} // namespace

UdpReassembler::UdpReassembler() {
    for (PartialFrame& p : partial_) p.slotLength.assign(slotCapacity_, emptySlot);
}

DatagramOutcome UdpReassembler::addDatagram(std::span<const uint8_t> d) {
    frame_ = {};
    framesAbandoned_ = 0;
    repeated_ = false;
    if (d.size() < udpPacketHeaderSize || loadBe16(d.data()) != packetVersion) return DatagramOutcome::ignored;
    if (d.size() > maxReceiveBufferSize) return DatagramOutcome::oversize;
    const uint32_t payloadLength = loadBe16(d.data() + 6);
    if (udpPacketHeaderSize + payloadLength != d.size()) return DatagramOutcome::lengthMismatch;
    const uint32_t frameSize = loadBe32(d.data() + 8);
    if ((d[19] & skipCrcFlag) == 0 && datagramCrc(d) != loadBe32(d.data() + 12)) return DatagramOutcome::crcMismatch;

    const int32_t counter = loadBe16(d.data() + 2);
    const uint32_t index = loadBe16(d.data() + 4);
    if (index >= maxSlotCapacity) return DatagramOutcome::indexOutOfRange;
    if (!fitsStorage(counter, index, payloadLength)) return DatagramOutcome::storageExceeded;
    PartialFrame& p = choosePartialFrame(counter);
    if (index >= slotCapacity_) {
        const uint32_t announced = announcedPackets(frameSize, payloadLength);
        if (index < announced) {
            // Slots for every packet the header announces, so that the first
            // frame of a stream with more packets than the first slots is kept.
            uint32_t capacity = slotCapacity_ * 2;
            while (capacity < announced) capacity *= 2;
            growSlots(capacity);
        } else {
            // Beyond the packets its own header announces. Both frames lose
            // their payloads but keep their counters; neither can complete, so
            // they count as done and are replaced when new counters come.
            std::vector<uint16_t> grown[2] = {std::vector<uint16_t>(slotCapacity_ * 2, emptySlot),
                                              std::vector<uint16_t>(slotCapacity_ * 2, emptySlot)};
            slotCapacity_ *= 2;
            for (int i = 0; i < 2; ++i) {
                partial_[i].slotLength.swap(grown[i]);
                partial_[i].slotsUsed = 0;
                if (!partial_[i].done) ++framesAbandoned_;
                partial_[i].done = true; // can never complete now
            }
            return DatagramOutcome::slotCapacityGrown;
        }
    }
    const std::span<const uint8_t> payload = d.subspan(udpPacketHeaderSize);
    if (p.done) {
        // A packet held with other bytes is no copy but another frame whose
        // counter came round again (a camera restarted): it starts anew (the
        // frame held was counted when it was given up). Otherwise the slots
        // kept still tell a copy of a packet the frame had.
        if (!p.heldInPlace || !holdsOther(p, index, payload)) {
            repeated_ = p.slotLength[index] != emptySlot;
            return DatagramOutcome::alreadyAssembled;
        }
        restart(p, counter);
    }
    // Every packet of a frame carries the same frame size. One that differs
    // is not of this frame (a stray sender using the camera's counters): stored,
    // its bytes could make up the byte count in place of the frame's own.
    if (p.slotsUsed == 0) p.frameSize = frameSize;
    else if (frameSize != p.frameSize) return DatagramOutcome::frameSizeMismatch;
    // Likewise while the frame is collected: nothing held under the counter
    // belongs to the new frame.
    if (holdsOther(p, index, payload)) restart(p, counter);
    store(p, index, payload);
    if (p.byteCount != frameSize) return DatagramOutcome::stored;
    if (assemble(p, frameSize)) {
        leaveBehind(p);
        return DatagramOutcome::frameComplete;
    }
    ++framesAbandoned_;
    return DatagramOutcome::assemblyMismatch;
}

// Both frames keep what they hold: only slots above the old capacity are added.
void UdpReassembler::growSlots(uint32_t capacity) {
    for (PartialFrame& p : partial_) p.slotLength.resize(capacity, emptySlot);
    slotCapacity_ = capacity;
}

unsigned UdpReassembler::streamSilent() {
    unsigned given = 0;
    for (PartialFrame& p : partial_) {
        if (!p.done) ++given;
        p.done = true;
        p.counter = -1;
    }
    return given;
}

// Whether the packet can be stored without its frame's storage passing
// maxFrameStorage: at its own slot, and, when it widens the frame's stride,
// at every slot the frame holds. A packet of a new frame starts one.
bool UdpReassembler::fitsStorage(int32_t counter, uint32_t index, uint32_t payloadLength) const {
    std::size_t slots = std::size_t{index} + 1;
    std::size_t stride = payloadLength;
    for (const PartialFrame& p : partial_) {
        if (p.counter != counter) continue;
        if (payloadLength > p.stride) slots = std::max<std::size_t>(slots, p.slotsUsed);
        stride = std::max(p.stride, payloadLength);
    }
    return slots * stride <= maxFrameStorage;
}

UdpReassembler::PartialFrame& UdpReassembler::choosePartialFrame(int32_t counter) {
    PartialFrame& a = partial_[0];
    PartialFrame& b = partial_[1];
    if (a.counter == counter) return a;
    if (b.counter == counter) return b;
    // Plain distance, no wrap at 65535: the nearer frame is kept. On a tie
    // a frame that is done makes room before one still being collected (with
    // two frames in flight, the newer one's first packet may come first and
    // tie the distances); otherwise B goes.
    const uint32_t toA = distance(a.counter, counter), toB = distance(b.counter, counter);
    PartialFrame* victim = toA < toB || (toA == toB && !(a.done && !b.done)) ? &b : &a;
    restart(*victim, counter);
    return *victim;
}

void UdpReassembler::restart(PartialFrame& p, int32_t counter) {
    if (!p.done) ++framesAbandoned_;
    p.counter = counter;
    p.byteCount = 0;
    p.done = false;
    p.heldInPlace = false;
    p.firstStored = p.lastStored = packetsStored_;
    clearSlots(p);
    p.stride = 0; // the storage keeps its size for the next frame
}

void UdpReassembler::clearSlots(PartialFrame& p) {
    std::fill_n(p.slotLength.begin(), p.slotsUsed, emptySlot);
    p.slotsUsed = 0;
}

// A longer payload than any before in this frame: spread what it holds to
// the new stride, top slot first so nothing is overwritten before it moved.
void UdpReassembler::widenStride(PartialFrame& p, uint32_t payloadLength) {
    // Grow first: should that fail, nothing has moved yet.
    p.storage.resize(std::max(p.storage.size(), std::size_t{p.slotsUsed} * payloadLength));
    const uint32_t old = p.stride;
    p.stride = payloadLength;
    for (uint32_t i = p.slotsUsed; i-- > 0;) {
        if (p.slotLength[i] == emptySlot || p.slotLength[i] == 0) continue;
        std::memmove(p.storage.data() + std::size_t{i} * p.stride, p.storage.data() + std::size_t{i} * old,
                     p.slotLength[i]);
    }
}

bool UdpReassembler::holdsOther(const PartialFrame& p, uint32_t index, std::span<const uint8_t> payload) {
    const uint16_t length = p.slotLength[index];
    if (length == emptySlot) return false;
    return length != payload.size() ||
           (length != 0 && std::memcmp(p.storage.data() + std::size_t{index} * p.stride, payload.data(), length) != 0);
}

void UdpReassembler::store(PartialFrame& p, uint32_t index, std::span<const uint8_t> payload) {
    const auto length = static_cast<uint16_t>(payload.size());
    if (length > p.stride) widenStride(p, length);
    const std::size_t end = std::size_t{index} * p.stride + length;
    if (p.storage.size() < end) // geometric growth, bounded by what the slots can hold and the frame bound
        p.storage.resize(std::max(
            end, std::min({p.storage.size() * 2, std::size_t{slotCapacity_} * p.stride, maxFrameStorage})));
    // A repeated packet replaces the earlier copy and counts once, so a
    // duplicate on the network does not cost the frame.
    uint16_t& slot = p.slotLength[index];
    repeated_ = slot != emptySlot;
    if (repeated_) p.byteCount -= slot;
    slot = length;
    p.byteCount += length;
    p.slotsUsed = std::max(p.slotsUsed, index + 1);
    p.lastStored = ++packetsStored_;
    if (length != 0) std::memcpy(p.storage.data() + std::size_t{index} * p.stride, payload.data(), length);
}

// Joins the stored payloads in index order, in place. A hole below the
// highest stored index means a packet is missing while others (a stray
// index, a payload kept from before a growth) made up the byte count: such
// bytes are not the frame, so it is dropped. Either way the frame is done:
// later packets with its counter are ignored.
bool UdpReassembler::assemble(PartialFrame& p, uint32_t frameSize) {
    p.done = true;
    p.heldInPlace = true;
    std::size_t written = 0;
    for (uint32_t i = 0; i < p.slotsUsed; ++i) {
        const uint16_t length = p.slotLength[i];
        if (length == emptySlot) return false;
        if (length == 0) continue;
        const std::size_t from = std::size_t{i} * p.stride;
        if (from != written) {
            std::memmove(p.storage.data() + written, p.storage.data() + from, length);
            p.heldInPlace = false;
        }
        written += length;
    }
    if (written != frameSize) return false;
    frame_ = std::span<const uint8_t>(p.storage.data(), written);
    return true;
}

// A frame that began after the other one last grew has come whole: the other
// lost a packet, as frames are sent one after the other. Given up now, it is
// counted a frame later and can never meet a later frame under its counter
// (a camera restarted, or the counter wrapped).
void UdpReassembler::leaveBehind(const PartialFrame& completed) {
    PartialFrame& other = &completed == &partial_[0] ? partial_[1] : partial_[0];
    if (other.done || other.lastStored > completed.firstStored) return;
    other.done = other.heldInPlace = true;
    ++framesAbandoned_;
}

} // namespace vyo::net
