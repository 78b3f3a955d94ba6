// The reassembler on its own: packet orders, the two partial frames and their
// restart rule, repeated packets, growth limits and the datagram checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_encoder.h"
#include "net/udp_reassembler.h"

namespace vyo::net {
namespace {

using test::encodeDatagram;
using test::PacketSpec;
using test::patternBytes;
using test::splitFrame;
using Datagram = std::vector<uint8_t>;

struct Collector {
    UdpReassembler r;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<DatagramOutcome> outcomes;

    DatagramOutcome feed(const Datagram& d) {
        DatagramOutcome o = r.addDatagram(d);
        outcomes.push_back(o);
        if (o == DatagramOutcome::frameComplete) frames.emplace_back(r.frame().begin(), r.frame().end());
        return o;
    }
    void feedAll(const std::vector<Datagram>& ds) {
        for (const Datagram& d : ds) feed(d);
    }
    // One stray packet per doubling, until the slots are as many as they get;
    // answers whether each one grew them.
    bool growToLargestCapacity() {
        const uint8_t b[8] = {};
        bool grewEachTime = true;
        for (uint32_t index = 64; index < maxSlotCapacity; index *= 2)
            grewEachTime &= feed(encodeDatagram({.counter = 1, .index = static_cast<uint16_t>(index), .frameSize = 8},
                                                b, 8)) == DatagramOutcome::slotCapacityGrown;
        return grewEachTime && r.slotCapacity() == maxSlotCapacity;
    }
};

struct OrderCase {
    const char* name;
    std::vector<int> order; // indexes into the frame's datagrams
};

class PacketOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PacketOrder, FrameIsAssembledOnceWhenItsLastPacketArrives) {
    const auto frame = patternBytes(2500, 1);
    const auto packets = splitFrame(frame, 5, 1000); // 1000, 1000, 500
    Collector c;
    const auto& order = GetParam().order;
    for (size_t i = 0; i < order.size(); ++i) {
        DatagramOutcome o = c.feed(packets[order[i]]);
        EXPECT_EQ(o, i + 1 == 3 ? DatagramOutcome::frameComplete : DatagramOutcome::stored) << "packet " << i;
        if (i + 1 >= 3) break;
    }
    for (size_t i = 3; i < order.size(); ++i) EXPECT_EQ(c.feed(packets[order[i]]), DatagramOutcome::alreadyAssembled);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], frame);
}

INSTANTIATE_TEST_SUITE_P(Orders, PacketOrder,
                         ::testing::Values(OrderCase{"InOrder", {0, 1, 2}}, OrderCase{"LastFirst", {2, 0, 1}},
                                           OrderCase{"Reversed", {2, 1, 0}}, OrderCase{"MiddleFirst", {1, 2, 0}},
                                           OrderCase{"RepeatAfterComplete", {0, 1, 2, 1, 0}}),
                         [](const auto& info) { return info.param.name; });

TEST(UdpReassembly, InterleavedFramesBothComplete) {
    const auto f7 = patternBytes(3000, 7), f8 = patternBytes(3000, 8);
    const auto p7 = splitFrame(f7, 7, 1000), p8 = splitFrame(f8, 8, 1000);
    Collector c;
    for (size_t i = 0; i < 3; ++i) {
        c.feed(p7[i]);
        c.feed(p8[2 - i]);
    }
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0], f7);
    EXPECT_EQ(c.frames[1], f8);
}

// Packet sizes differ between the two frames and grow mid-stream: what is
// already stored must survive the wider layout.
TEST(UdpReassembly, InterleavedFramesWithDifferentPacketSizes) {
    const auto fa = patternBytes(1000, 3), fb = patternBytes(2400, 4);
    const auto pa = splitFrame(fa, 1, 100), pb = splitFrame(fb, 2, 600);
    Collector c;
    for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
        if (i < pa.size()) c.feed(pa[pa.size() - 1 - i]);
        if (i < pb.size()) c.feed(pb[i]);
    }
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[1], fa);
    EXPECT_EQ(c.frames[0], fb);
}

// Feeds one packet per counter to set the partial frames up; the first
// counter lands in B, the second in A.
struct RestartCase {
    const char* name;
    int first, second; // after these: B = first, A = second
    int incoming;
    int expectA, expectB;
};

class RestartRule : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartRule, NearerFrameIsKept) {
    const RestartCase& k = GetParam();
    Collector c;
    auto one = [](int counter) {
        uint8_t b[10] = {};
        return encodeDatagram({.counter = static_cast<uint16_t>(counter), .index = 0, .frameSize = 20}, b, 10);
    };
    c.feed(one(k.first));
    EXPECT_EQ(c.r.counterB(), k.first);
    EXPECT_EQ(c.r.counterA(), -1);
    c.feed(one(k.second));
    ASSERT_EQ(c.r.counterA(), k.second);
    ASSERT_EQ(c.r.counterB(), k.first);
    c.feed(one(k.incoming));
    EXPECT_EQ(c.r.counterA(), k.expectA);
    EXPECT_EQ(c.r.counterB(), k.expectB);
}

INSTANTIATE_TEST_SUITE_P(Distances, RestartRule,
                         ::testing::Values(RestartCase{"ThirdCounterRestartsFartherA", 8, 7, 9, 9, 8},
                                           RestartCase{"LowerCounterRestartsFartherB", 8, 7, 6, 7, 6},
                                           RestartCase{"NoWrapAt65535", 65535, 65534, 0, 65534, 0},
                                           RestartCase{"TieRestartsB", 10, 6, 8, 6, 8}),
                         [](const auto& info) { return info.param.name; });

// A stream as the camera sent it, frame by frame: each frame of three
// packets, its bytes telling its counter and the camera's run (a restart
// sends the same counters again with other bytes).
struct Sent {
    uint16_t counter;
    int run;
    int lost;             // the packet that never came (-1: none)
    bool silence = false; // the stream fell silent before this frame
};

std::vector<uint8_t> runFrame(const Sent& s) { return patternBytes(300, s.counter * 3u + s.run * 101u); }

// Frames first to last (counting on through 65535 to 0) of one run; frame
// `lossy` loses its packet `lost`.
std::vector<Sent> runOf(int run, uint32_t first, uint32_t last, int lossy = -1, int lost = 1) {
    std::vector<Sent> out;
    for (uint32_t c = first;; c = (c + 1) & 0xFFFF) {
        out.push_back({static_cast<uint16_t>(c), run, static_cast<int>(c) == lossy ? lost : -1});
        if (c == last) return out;
    }
}

std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Sent> silence(std::vector<Sent> next) {
    next.front().silence = true;
    return next;
}

struct RoundCase {
    const char* name;
    std::vector<Sent> stream;
    size_t delivered;
    unsigned incomplete; // partial frames given up, as the stream counters count them
};

void PrintTo(const RoundCase& k, std::ostream* os) { *os << k.name; }

class CounterComesRound : public ::testing::TestWithParam<RoundCase> {};

// A frame that lost a packet must never be completed by a later frame under
// the same counter: every frame that comes out is, byte for byte, the one
// whose packet completed it.
TEST_P(CounterComesRound, EveryFrameHoldsItsOwnBytes) {
    UdpReassembler r;
    size_t delivered = 0, wrong = 0;
    unsigned incomplete = 0;
    for (const Sent& s : GetParam().stream) {
        if (s.silence) incomplete += r.streamSilent();
        const auto bytes = runFrame(s);
        const auto packets = splitFrame(bytes, s.counter, 100, true);
        for (int i = 0; i < 3; ++i) {
            if (i == s.lost) continue;
            const DatagramOutcome o = r.addDatagram(packets[i]);
            incomplete += r.framesAbandoned();
            if (o != DatagramOutcome::frameComplete) continue;
            ++delivered;
            if (!std::equal(bytes.begin(), bytes.end(), r.frame().begin(), r.frame().end()) && wrong++ == 0)
                ADD_FAILURE() << "frame " << s.counter << " of run " << s.run << " came out with other bytes";
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(delivered, GetParam().delivered);
    EXPECT_EQ(incomplete, GetParam().incomplete);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CounterComesRound,
    ::testing::Values(
        // Frame 5 is given up when frame 6 is in, long before run 1's frame 5.
        RoundCase{"CameraRestart", runOf(0, 1, 10, 5) + runOf(1, 1, 10), 19, 1},
        // Run 1 starts next to the held counter; its frame 5 differs from the
        // packets held and starts anew.
        RoundCase{"RestartNextToTheHeldCounter", runOf(0, 1, 6, 5) + runOf(1, 4, 10), 12, 1},
        // The same with the first packet lost, which run 1's frame 5 would
        // fill: frame 5, given up when frame 6 came whole, takes nothing more,
        // and run 1's frame 5 is lost without its first packet.
        RoundCase{"RestartNextToAFrameThatLostItsFirstPacket", runOf(0, 1, 6, 5, 0) + runOf(1, 4, 10), 11, 2},
        // Run 1's frame 1 differs from the assembled frame 1 and starts anew;
        // frame 2, left behind by it, meets run 1's frame 2 with other bytes.
        RoundCase{"RestartOntoTheFrameBeforeTheHeldOne", runOf(0, 1, 2, 2) + runOf(1, 1, 5), 6, 1},
        // The stream's last frame is counted once the stream falls silent,
        // and after the silence the same counters are new frames, whether
        // the frame under them was given up or assembled.
        RoundCase{"RestartAfterASilence", runOf(0, 1, 5, 5) + silence(runOf(1, 5, 8)), 8, 1},
        RoundCase{"RestartOntoAnAssembledCounterAfterASilence", runOf(0, 1, 5) + silence(runOf(1, 5, 8)), 9, 0},
        // Across the wrap, all the way round to the lossy frame's counter.
        RoundCase{"CounterWrap", runOf(0, 65530, 65535, 65533) + runOf(1, 0, 65535), 65541, 1}),
    [](const auto& info) { return info.param.name; });

TEST(UdpReassembly, KeptFrameStillCompletesAfterTheOtherIsRestarted) {
    const auto f7 = patternBytes(200, 7), f8 = patternBytes(200, 8), f9 = patternBytes(200, 9);
    const auto p7 = splitFrame(f7, 7, 100), p8 = splitFrame(f8, 8, 100), p9 = splitFrame(f9, 9, 100);
    Collector c;
    c.feed(p8[0]); // B = 8
    c.feed(p7[0]); // A = 7
    c.feed(p9[0]); // restarts A: frame 7 is forgotten
    c.feed(p7[1]); // restarts A again; frame 7 lacks its first packet now
    c.feed(p8[1]); // frame 8 was kept throughout
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], f8);
}

// The packets of one three-packet frame in an order of arrival: the frame
// comes once, whole, when every packet came, and never without one.
struct ArrivalCase {
    const char* name;
    std::vector<int> packets;
    bool delivered;
};

class PacketArrival : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(PacketArrival, FrameCompletesOnlyWithEveryPacket) {
    const auto frame = patternBytes(3000, 2);
    const auto p = splitFrame(frame, 3, 1000);
    Collector c;
    for (int i : GetParam().packets) c.feed(p[static_cast<size_t>(i)]);
    if (GetParam().delivered) {
        ASSERT_EQ(c.frames.size(), 1u);
        EXPECT_EQ(c.frames[0], frame);
    } else {
        EXPECT_TRUE(c.frames.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, PacketArrival,
                         ::testing::Values(ArrivalCase{"RepeatedPacketsCountOnce", {0, 1, 1, 0, 2}, true},
                                           ArrivalCase{"MissingPacketNeverCompletes", {0, 2, 2, 0, 2}, false}),
                         [](const auto& info) { return info.param.name; });

struct CheckCase {
    const char* name;
    Datagram datagram;
    DatagramOutcome expected;
};

std::vector<CheckCase> checkCases() {
    uint8_t payload[40] = {1, 2, 3};
    PacketSpec ok{.counter = 1, .index = 0, .frameSize = 40};
    auto with = [&](auto change) {
        Datagram d = encodeDatagram(ok, payload, sizeof payload);
        change(d);
        return d;
    };
    PacketSpec badCrc = ok, skip = ok, v2 = ok;
    badCrc.breakCrc = true;
    skip.skipCrc = true;
    v2.version = 2;
    return {
        {"Valid", encodeDatagram(ok, payload, sizeof payload), DatagramOutcome::frameComplete},
        {"WrongCrc", encodeDatagram(badCrc, payload, sizeof payload), DatagramOutcome::crcMismatch},
        {"SkipFlagWithWrongCrc", encodeDatagram(skip, payload, sizeof payload), DatagramOutcome::frameComplete},
        {"CorruptPayloadByte", with([](Datagram& d) { d[50] ^= 0x40; }), DatagramOutcome::crcMismatch},
        {"Version2", encodeDatagram(v2, payload, sizeof payload), DatagramOutcome::ignored},
        {"ShorterThanHeader", Datagram(31, 0), DatagramOutcome::ignored},
        {"OneByteLonger", with([](Datagram& d) { d.push_back(0); }), DatagramOutcome::lengthMismatch},
        {"OneByteShorter", with([](Datagram& d) { d.pop_back(); }), DatagramOutcome::lengthMismatch},
        {"Oversize", with([](Datagram& d) { d.resize(maxReceiveBufferSize + 1); }), DatagramOutcome::oversize},
    };
}

class DatagramChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(DatagramChecks, OutcomeAndNothingDeliveredUnlessValid) {
    Collector c;
    EXPECT_EQ(c.feed(GetParam().datagram), GetParam().expected);
    EXPECT_EQ(c.frames.size(), GetParam().expected == DatagramOutcome::frameComplete ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatagramChecks, ::testing::ValuesIn(checkCases()),
                         [](const auto& info) { return info.param.name; });

// More packets than the first 64 slots. A packet index that its own header
// announces (frame size over payload length) grows the slots and loses
// nothing, so a stream's first frame is kept; one beyond every announced
// count grows them and costs the frame it belongs to. Either way the slots
// stop at the largest capacity, and the next frame of 100 packets, under a
// new counter, is delivered.
struct GrowthCase {
    const char* name;
    std::vector<Datagram> first;
    uint32_t capacity;     // after the first datagrams
    bool firstDelivered;   // the first frame (the bytes of `firstFrame`)
    bool grewLosingFrames; // a slotCapacityGrown outcome among them
};

const std::vector<uint8_t> firstFrame = patternBytes(105 * 20 - 7, 5); // 105 packets, the last of 13 bytes

std::vector<GrowthCase> growthCases() {
    const auto packets = splitFrame(firstFrame, 10, 20);
    const std::vector<Datagram> reversed(packets.rbegin(), packets.rend());
    // A frame of 64 packets by its size, with a 65th packet before its last.
    const auto sixtyFour = splitFrame(patternBytes(64 * 20, 6), 10, 20);
    std::vector<Datagram> beyond(sixtyFour.begin(), sixtyFour.end() - 1);
    beyond.push_back(encodeDatagram({.counter = 10, .index = 64, .frameSize = 64 * 20}, firstFrame.data(), 20));
    beyond.push_back(sixtyFour.back());
    const uint8_t b[1] = {7};
    return {
        {"AnnouncedInOrder", packets, 128, true, false},
        // The short last packet comes first and overstates the count: 2093 / 13.
        {"AnnouncedLastPacketFirst", reversed, 256, true, false},
        {"BeyondTheAnnouncedPackets", beyond, 128, false, true},
        // Frame size 4 GiB in one-byte packets: no more slots than the largest capacity.
        {"HugeAnnouncedFrame", {encodeDatagram({.counter = 10, .index = 1000, .frameSize = 0xFFFFFFFF}, b, 1)},
         maxSlotCapacity, false, false},
    };
}

class SlotGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(SlotGrowth, AnnouncedPacketsAreKeptOthersCostTheirFrame) {
    const GrowthCase& k = GetParam();
    Collector c;
    c.feedAll(k.first);
    EXPECT_EQ(c.r.slotCapacity(), k.capacity);
    EXPECT_EQ(std::count(c.outcomes.begin(), c.outcomes.end(), DatagramOutcome::slotCapacityGrown),
              k.grewLosingFrames ? 1 : 0);
    ASSERT_EQ(c.frames.size(), k.firstDelivered ? 1u : 0u);
    if (k.firstDelivered) {
        EXPECT_EQ(c.frames[0], firstFrame);
    }

    const auto next = patternBytes(100 * 20, 11);
    c.feedAll(splitFrame(next, 11, 20));
    ASSERT_EQ(c.frames.size(), k.firstDelivered ? 2u : 1u);
    EXPECT_EQ(c.frames.back(), next);
    EXPECT_EQ(c.r.slotCapacity(), k.capacity);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotGrowth, ::testing::ValuesIn(growthCases()),
                         [](const auto& info) { return info.param.name; });

// After the growth emptied the slots, the frames in flight can never
// complete: their further packets are ignored and nothing comes out.
TEST(UdpReassembly, FrameEmptiedByGrowthIsNeverDelivered) {
    const auto frame = patternBytes(200, 6);
    const auto p = splitFrame(frame, 4, 100);
    uint8_t b[100] = {};
    Collector c;
    c.feed(p[0]);
    EXPECT_EQ(c.feed(encodeDatagram({.counter = 4, .index = 64, .frameSize = 200}, b, 100)),
              DatagramOutcome::slotCapacityGrown);
    EXPECT_EQ(c.feed(p[0]), DatagramOutcome::alreadyAssembled);
    EXPECT_EQ(c.feed(p[1]), DatagramOutcome::alreadyAssembled);
    EXPECT_TRUE(c.frames.empty());
}

// Two frames in flight whose newer one starts first: the distances tie, and
// the frame that is done makes room, not the one being collected.
TEST(UdpReassembly, DoneFrameMakesRoomBeforeOneInProgress) {
    Collector c;
    const auto f0 = patternBytes(200, 9), f1 = patternBytes(200, 1), f2 = patternBytes(200, 2),
               f3 = patternBytes(200, 3);
    const auto p0 = splitFrame(f0, 0, 100), p1 = splitFrame(f1, 1, 100), p2 = splitFrame(f2, 2, 100),
               p3 = splitFrame(f3, 3, 100);
    c.feedAll(p0); // B, done
    c.feedAll(p1); // A, done
    c.feed(p3[0]); // B makes room (distance 3 against 2)
    c.feed(p2[0]); // distances tie (1 and 1): the done frame 1 in A goes, 3 in B stays
    c.feed(p3[1]);
    c.feed(p2[1]);
    ASSERT_EQ(c.frames.size(), 4u);
    EXPECT_EQ(c.frames[2], f3);
    EXPECT_EQ(c.frames[3], f2);
}

TEST(UdpReassembly, CapacityStopsAt32768AndLargerIndexesAreDroppedWithoutHarm) {
    uint8_t b[8] = {};
    Collector c;
    EXPECT_TRUE(c.growToLargestCapacity());
    for (uint32_t index : {32768u, 40000u, 65535u})
        EXPECT_EQ(c.feed(encodeDatagram({.counter = 1, .index = static_cast<uint16_t>(index), .frameSize = 8}, b, 8)),
                  DatagramOutcome::indexOutOfRange);
    EXPECT_EQ(c.r.slotCapacity(), maxSlotCapacity);
    // The highest index is stored, and frames keep completing.
    EXPECT_EQ(c.feed(encodeDatagram({.counter = 2, .index = 32767, .frameSize = 1000}, b, 8)),
              DatagramOutcome::stored);
    const auto frame = patternBytes(300, 1);
    c.feedAll(splitFrame(frame, 3, 100));
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], frame);
}

// One frame's storage is bounded: a packet whose slot would lie past the
// bound, or whose wider payload would spread a frame's slots past it, is
// dropped and changes nothing, so the frame in progress still completes.
TEST(UdpReassembly, FrameStorageIsBoundedAndPacketsPastItChangeNothing) {
    Collector c;
    ASSERT_TRUE(c.growToLargestCapacity());
    const auto frame = patternBytes(300, 3);
    const auto packets = splitFrame(frame, 7, 100);
    c.feedAll({packets[0], packets[1]});

    const std::vector<uint8_t> big(32000, 0x5A);
    EXPECT_EQ(c.feed(encodeDatagram({.counter = 8, .index = 32767, .frameSize = 1u << 30}, big.data(), big.size())),
              DatagramOutcome::storageExceeded);
    const std::vector<uint8_t> small(100, 0x11);
    ASSERT_EQ(c.feed(encodeDatagram({.counter = 9, .index = 20000, .frameSize = 1u << 30}, small.data(), 100)),
              DatagramOutcome::stored); // 2 MB of slots
    EXPECT_EQ(c.feed(encodeDatagram({.counter = 9, .index = 0, .frameSize = 1u << 30}, big.data(), 4000)),
              DatagramOutcome::storageExceeded); // 20001 slots of 4000 bytes: 80 MB
    EXPECT_EQ(c.r.slotCapacity(), maxSlotCapacity);
    EXPECT_TRUE(c.r.counterA() == 7 || c.r.counterB() == 7);

    EXPECT_EQ(c.feed(packets[2]), DatagramOutcome::frameComplete);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], frame);
}

// The camera's packet size may change between frames (a setting, or a
// restart with another one): each frame is laid out by its own largest
// payload, so frames after the change are neither refused by the storage
// bound nor lost. Frames of 2.5 MB, the size of the camera's largest.
struct SizeChange {
    const char* name;
    size_t before, after;
};

class PacketSizeChange : public ::testing::TestWithParam<SizeChange> {};

TEST_P(PacketSizeChange, EveryFrameOnEitherSideIsDelivered) {
    Collector c;
    ASSERT_TRUE(c.growToLargestCapacity()); // no slot growth during the frames
    std::vector<std::vector<uint8_t>> sent;
    uint16_t counter = 10;
    for (size_t payload : {GetParam().before, GetParam().before, GetParam().after, GetParam().after}) {
        sent.push_back(patternBytes(2500000, counter));
        c.feedAll(splitFrame(sent.back(), counter++, payload));
    }
    ASSERT_EQ(c.frames.size(), sent.size());
    for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(c.frames[k], sent[k]) << "frame " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PacketSizeChange,
                         ::testing::Values(SizeChange{"LargestToSmall", 32736, 1024},
                                           SizeChange{"JumboToTiny", 8940, 256},
                                           SizeChange{"SmallToLargest", 1024, 32736},
                                           SizeChange{"TinyToLarge", 100, 4000}),
                         [](const auto& info) { return info.param.name; });

// A stray packet can make the byte count meet the frame size while a real
// packet is missing; those bytes are not the frame.
TEST(UdpReassembly, HoleBelowTheHighestIndexIsNeverDelivered) {
    const auto frame = patternBytes(300, 8);
    auto p = splitFrame(frame, 6, 100);
    const auto stray = encodeDatagram({.counter = 6, .index = 9, .frameSize = 300}, frame.data(), 100);
    Collector c;
    c.feedAll({p[0], p[2], stray});
    EXPECT_EQ(c.outcomes.back(), DatagramOutcome::assemblyMismatch);
    EXPECT_TRUE(c.frames.empty());
}

// Packets of another sender that uses the camera's counter and indexes, with
// other frame sizes: replacing a packet of the same length, or two whose
// lengths add up to the one still missing, they would make the byte count
// and deliver bytes that are not the frame. Refused, the frame completes
// from its own packets.
TEST(UdpReassembly, PacketsWithAnotherFrameSizeNeverJoinAFrame) {
    const auto frame = patternBytes(2100, 4);
    const auto own = splitFrame(frame, 6, 1000); // 1000, 1000, 100
    const auto other = patternBytes(1100, 5);
    auto stray = [&](uint16_t index, uint16_t length, uint32_t frameSize) {
        return encodeDatagram({.counter = 6, .index = index, .frameSize = frameSize}, other.data(), length);
    };
    const std::vector<std::vector<std::vector<uint8_t>>> cases = {
        {own[0], own[1], stray(1, 1000, 1000), own[2]},
        {own[0], stray(1, 600, 600), stray(3, 400, 123456), own[2], own[1]},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        Collector c;
        c.feedAll(cases[k]);
        ASSERT_EQ(c.frames.size(), 1u);
        EXPECT_EQ(c.frames[0], frame);
        EXPECT_EQ(std::count(c.outcomes.begin(), c.outcomes.end(), DatagramOutcome::frameSizeMismatch),
                  static_cast<std::ptrdiff_t>(cases[k].size() - own.size()));
    }
}

// What each call tells beside its outcome, summed over a sequence: partial
// frames given up before they completed, and packets already stored.
struct NotesCase {
    const char* name;
    std::vector<Datagram> sequence;
    unsigned abandoned;
    unsigned repeated;
    size_t framesDelivered;
};

std::vector<NotesCase> notesCases() {
    const auto f = patternBytes(300, 3);
    auto p = [&](uint16_t counter) { return splitFrame(f, counter, 100); }; // three packets each
    const uint8_t b[20] = {};
    const Datagram index64 = encodeDatagram({.counter = 2, .index = 64, .frameSize = 300}, b, 20);
    const Datagram index40000 = encodeDatagram({.counter = 2, .index = 40000, .frameSize = 300}, b, 20);
    return {
        {"CompleteFrames", {p(1)[0], p(1)[1], p(1)[2], p(2)[0], p(2)[1], p(2)[2]}, 0, 0, 2},
        {"RepeatWhileCollecting", {p(1)[0], p(1)[0], p(1)[1], p(1)[2]}, 0, 1, 1},
        {"RepeatAfterAssembly", {p(1)[0], p(1)[1], p(1)[2], p(1)[1], p(1)[2]}, 0, 2, 1},
        // Two frames in flight, a third counter gives up the farther one;
        // frame 2, which did not grow while frame 3 came whole, goes when 3 is in.
        {"RestartGivesUpAPartialFrame", {p(1)[0], p(2)[0], p(3)[0], p(3)[1], p(3)[2]}, 2, 0, 1},
        // Frames interleaved with the next one's first packet ahead are kept.
        {"InterleavedFramesAreNotLeftBehind", {p(2)[0], p(1)[0], p(1)[1], p(2)[1], p(1)[2], p(2)[2]}, 0, 0, 2},
        // A copy with other bytes is not a copy: the frame restarts with it.
        {"RepeatWithOtherBytesRestartsTheFrame", {p(1)[0], p(1)[1], splitFrame(patternBytes(300, 4), 1, 100)[0],
                                                  p(1)[2]}, 1, 0, 0},
        // A frame that is done makes room first and is not counted.
        {"RestartOfAFinishedFrameIsNotCounted", {p(1)[0], p(1)[1], p(1)[2], p(2)[0], p(3)[0]}, 0, 0, 1},
        {"GrowthGivesUpBothFramesInFlight", {p(1)[0], p(2)[0], index64}, 2, 0, 0},
        // A new counter restarts frame 1; its packet grows the slots, which
        // gives up frame 2 and the new frame itself.
        {"RestartThenGrowthGivesUpThree",
         {p(1)[0], p(2)[0], encodeDatagram({.counter = 3, .index = 64, .frameSize = 300}, b, 20)}, 3, 0, 0},
        {"PacketsAfterGrowthAreNoRepeats", {p(2)[0], index64, p(2)[0], p(2)[1]}, 1, 0, 0},
        {"HoleBelowTheTopIsGivenUp", {p(1)[0], p(1)[2], encodeDatagram({.counter = 1, .index = 5, .frameSize = 300},
                                                                        f.data(), 100)}, 1, 0, 0},
        {"IndexBeyondLargestCapacityLeavesTheFrame", {p(2)[0], index40000, p(2)[1], p(2)[2]}, 0, 0, 1},
    };
}

class ReassemblyNotes : public ::testing::TestWithParam<NotesCase> {};

TEST_P(ReassemblyNotes, CountedOnceEach) {
    Collector c;
    unsigned abandoned = 0, repeated = 0;
    for (const Datagram& d : GetParam().sequence) {
        c.feed(d);
        abandoned += c.r.framesAbandoned();
        repeated += c.r.repeated() ? 1 : 0;
    }
    EXPECT_EQ(abandoned, GetParam().abandoned);
    EXPECT_EQ(repeated, GetParam().repeated);
    EXPECT_EQ(c.frames.size(), GetParam().framesDelivered);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReassemblyNotes, ::testing::ValuesIn(notesCases()),
                         [](const auto& info) { return info.param.name; });

// Steady streaming reuses the same storage: the frame bytes of every frame
// come from one buffer per partial frame.
TEST(UdpReassembly, ManyFramesInARowReuseStorage) {
    Collector c;
    const uint8_t* firstA = nullptr;
    for (uint16_t counter = 0; counter < 40; ++counter) {
        const auto frame = patternBytes(5000, counter);
        for (const Datagram& d : splitFrame(frame, counter, 1472)) c.feed(d);
        ASSERT_EQ(c.frames.size(), counter + 1u);
        ASSERT_EQ(c.frames.back(), frame);
        if (counter == 2) firstA = c.r.frame().data();
        if (counter > 2 && counter % 2 == 0) {
            EXPECT_EQ(c.r.frame().data(), firstA);
        }
    }
}

} // namespace
} // namespace vyo::net
