// Frame datagrams in, complete frame bytes out. No sockets, no threads: the
// data thread feeds it one datagram at a time and reports what it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vyo::net {

inline constexpr std::size_t udpPacketHeaderSize = 32;

// The largest datagram taken; the receive buffers have this size from the
// start, so no datagram that fits is lost to a buffer growing. The slot
// capacity starts at 64. A packet whose own header announces a frame of more
// packets than that (frame size over payload length) grows it to hold them,
// losing nothing; a packet index beyond any announced count doubles it and
// costs the frames in flight. Both are 16-bit quantities, so 32768 is as far
// as they go.
inline constexpr uint32_t maxReceiveBufferSize = 32768;
inline constexpr uint32_t initialSlotCapacity = 64;
inline constexpr uint32_t maxSlotCapacity = 32768;
// A frame's payloads are stored at index x its largest payload, so one
// frame's storage is bounded here: far above any camera's frame, yet one
// stray datagram with a large index and payload cannot reserve a gigabyte.
inline constexpr std::size_t maxFrameStorage = std::size_t{64} << 20;

enum class DatagramOutcome : uint8_t {
    stored,            // filed under its frame; the frame is not complete yet
    frameComplete,     // frame() holds the assembled bytes until the next call
    ignored,           // shorter than the header or not version 1: dropped silently
    oversize,          // longer than the largest receive buffer: dropped
    lengthMismatch,    // 32 + payload length differs from the datagram length
    crcMismatch,       // CRC-32 differs (and the skip flag is clear)
    slotCapacityGrown, // index beyond the slots and beyond its frame's announced packets: partial frames
                       // emptied, capacity doubled, packet dropped
    indexOutOfRange,   // index at or beyond the largest capacity: dropped, nothing else changes
    storageExceeded,   // storing it would take a frame past maxFrameStorage: dropped, nothing else changes
    assemblyMismatch,  // byte count reached the frame size but the stored payloads do not add up
    alreadyAssembled,  // another packet of a frame that is done (assembled, given up or emptied by a growth): ignored
    frameSizeMismatch, // its frame size differs from the one its frame's earlier packets gave: dropped
};

class UdpReassembler {
public:
    UdpReassembler();

    DatagramOutcome addDatagram(std::span<const uint8_t> datagram);

    // The stream fell silent (no datagram for the socket's receive time-out):
    // whatever a camera sends next is a new frame, even under a counter held
    // now (a camera restarted). Gives up the frames still being collected and
    // forgets both counters; returns how many frames it gave up.
    unsigned streamSilent();

    // The bytes of the frame completed by the last addDatagram call; valid
    // until the next call.
    std::span<const uint8_t> frame() const { return frame_; }

    // What the last addDatagram call also did, for the stream counters:
    // partial frames it gave up before they completed (restarted for another
    // counter or for other bytes under their counter, left behind by a later
    // frame that completed, emptied by a capacity growth, or whose payloads
    // did not add up), and whether its packet index was already stored for
    // its frame with the same bytes.
    unsigned framesAbandoned() const { return framesAbandoned_; }
    bool repeated() const { return repeated_; }

    uint32_t slotCapacity() const { return slotCapacity_; }
    // Frame counters of the two partial frames (-1: none), for inspection.
    int32_t counterA() const { return partial_[0].counter; }
    int32_t counterB() const { return partial_[1].counter; }

private:
    // One frame being collected. Packet i's payload lives at i * stride in
    // storage, stride being the frame's largest payload, so a frame whose
    // packets all share one size is assembled where it lies, and nothing is
    // allocated per packet once storage has grown. Each frame has its own
    // stride: the camera's packet size may change between frames.
    struct PartialFrame {
        int32_t counter = -1;
        uint32_t byteCount = 0;
        uint32_t stride = 0;
        // Assembled, given up, emptied by a growth, or never used: nothing left
        // to lose, and further packets with its counter are ignored.
        bool done = true;
        // Done, and its payloads still lie where they were stored (given up,
        // or assembled without moving any), so a packet can be told from a
        // copy of one it holds.
        bool heldInPlace = false;
        // When its first and its latest packet were stored, on the count of
        // packets stored: tells whether a later frame came and went whole
        // while this one did not grow.
        uint64_t firstStored = 0;
        uint64_t lastStored = 0;
        uint32_t slotsUsed = 0;             // one past the highest filled slot
        uint32_t frameSize = 0;             // as the frame's first stored packet gave it
        std::vector<uint16_t> slotLength;   // emptySlot when nothing is stored
        std::vector<uint8_t> storage;
    };
    static constexpr uint16_t emptySlot = 0xFFFF;

    bool fitsStorage(int32_t counter, uint32_t index, uint32_t payloadLength) const;
    void growSlots(uint32_t capacity);
    PartialFrame& choosePartialFrame(int32_t counter);
    void restart(PartialFrame& p, int32_t counter);
    static void clearSlots(PartialFrame& p);
    static void widenStride(PartialFrame& p, uint32_t payloadLength);
    static bool holdsOther(const PartialFrame& p, uint32_t index, std::span<const uint8_t> payload);
    void store(PartialFrame& p, uint32_t index, std::span<const uint8_t> payload);
    bool assemble(PartialFrame& p, uint32_t frameSize);
    void leaveBehind(const PartialFrame& completed);

    PartialFrame partial_[2];
    uint32_t slotCapacity_ = initialSlotCapacity;
    uint64_t packetsStored_ = 0;
    std::span<const uint8_t> frame_;
    unsigned framesAbandoned_ = 0;
    bool repeated_ = false;
};

} // namespace vyo::net
