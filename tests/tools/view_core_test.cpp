// The pure parts of vyo view: its JSON reader and writer, and the frame
// message the page reads (written, then read back as the saver does).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tools/vyo/playback_pacing.h"
#include "tools/vyo/view_frames.h"
#include "tools/vyo/view_json.h"

using namespace vyo::tool;

namespace {

TEST(ViewJson, ReadsWhatThePageSends) {
    std::string error;
    const auto v = parseJson(R"( {"integrationTime": 800, "frameRate": 12.5e0, "filter": true, "name": "a\"b\\c\u0041",
                                 "nested": {"list": [1, -2, null, false]}} )", &error);
    // The lines below dereference the result of find() without a check, so the test has to stop
    // here when parsing failed.
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->find("integrationTime")->number, 800);
    EXPECT_EQ(v->find("frameRate")->number, 12.5);
    EXPECT_TRUE(v->find("filter")->boolean);
    EXPECT_EQ(v->find("name")->text, "a\"b\\cA");
    const JsonValue& list = *v->find("nested")->find("list");
    ASSERT_EQ(list.items.size(), 4u);
    EXPECT_EQ(list.items[1].number, -2);
    EXPECT_EQ(list.items[2].kind, JsonValue::Kind::null);
    EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(ViewJson, RefusesMalformedText) {
    // Many entries are one step away from valid JSON: a trailing comma, a fraction or exponent
    // without digits, a raw tab inside a string, a second value after the first. A duplicate key
    // is refused too, as are 1e999, which overflows a double, and nesting deeper than the 16
    // levels accepted below.
    const char* cases[] = {
        "", "{", "}", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "{a:1}", "'x'", "01x", "1.", "-", "1e",
        "\"unterminated", "\"bad \\q escape\"", "\"\\u12g4\"", "\"tab\tinside\"", "tru", "nul", "{} {}",
        "{\"a\":1,\"a\":2}", "1e999", "[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]",
    };
    for (const char* text : cases) {
        std::string error;
        EXPECT_FALSE(parseJson(text, &error)) << text;
        // Each refusal has to name a position, even for the empty text.
        EXPECT_NE(error.find("at character"), std::string::npos) << text;
    }
    // The error pointer may be null when the text parses.
    EXPECT_TRUE(parseJson("[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]", nullptr)); // 16 deep is fine
}

TEST(ViewJson, WritesObjectsThatReadBack) {
    // The text member mixes a quote, a backslash, a line feed and a control character, which JSON
    // allows in a string only when escaped. The count is the largest uint64_t.
    const std::string text = JsonObject()
                                 .add("text", "quote\" back\\ line\n ctrl\x01")
                                 .add("yes", true)
                                 .add("rate", 12.5)
                                 .add("nan", std::nan(""))
                                 .add("count", uint64_t{18446744073709551615u})
                                 .add("neg", int64_t{-5})
                                 .addNull("none")
                                 .addRaw("list", "[1,2]")
                                 .str();
    std::string error;
    const auto v = parseJson(text, &error);
    ASSERT_TRUE(v) << error << ": " << text;
    EXPECT_EQ(v->find("text")->text, "quote\" back\\ line\n ctrl\x01");
    EXPECT_TRUE(v->find("yes")->boolean);
    EXPECT_EQ(v->find("rate")->number, 12.5);
    // JSON has no way to write NaN, so the writer emits null for it.
    EXPECT_EQ(v->find("nan")->kind, JsonValue::Kind::null);
    // The digits are looked up in the text because a double cannot hold 2^64 - 1 and would round
    // it to 2^64.
    EXPECT_NE(text.find("\"count\":18446744073709551615"), std::string::npos);
    EXPECT_EQ(v->find("neg")->number, -5);
    EXPECT_EQ(v->find("list")->items.size(), 2u);
    EXPECT_EQ(JsonObject().str(), "{}");
}

// A frame the test owns: channels of several formats and odd sizes, so the
// data offsets need padding.
struct TestFrame {
    // Builds a VYO_Frame whose pointers lead into this object's own vectors. The channels must not
    // be added to or removed afterwards, and a copied TestFrame would still point into the one it
    // was copied from.
    explicit TestFrame(std::vector<VYO_Channel> cs) : channels(std::move(cs)) {
        for (auto& c : channels) {
            // The low four bits of dataFormat serve as bytes per pixel: with 2 there, a 3 x 3
            // channel gets 18 bytes. A 0 x 0 channel gets an empty buffer.
            data.emplace_back(std::size_t{c.xRes} * c.yRes * (c.dataFormat & 0xF));
            // The pattern starts at the channel's id and steps by 7 modulo 256, so swapped or
            // shifted channel data do not compare equal.
            for (std::size_t i = 0; i < data.back().size(); ++i) data.back()[i] = static_cast<uint8_t>(i * 7 + c.id);
            // A later emplace_back may move the inner vectors, but a moved vector keeps its heap
            // buffer, so this pointer stays valid.
            c.data = data.back().data();
        }
        for (auto& c : channels) pointers.push_back(&c);
        frame.frameCounter = 0xABCD1234;
        frame.timeStamp = 987654;
        frame.channels = pointers.data();
        frame.channelCount = static_cast<uint8_t>(pointers.size());
    }
    std::vector<VYO_Channel> channels;
    std::vector<std::vector<uint8_t>> data;
    std::vector<VYO_Channel*> pointers;
    VYO_Frame frame{};
};

// Leaves the data pointer null; TestFrame fills it in.
VYO_Channel channel(VYO_ChannelId id, VYO_DataFormat format, VYO_Unit unit, uint16_t w, uint16_t h) {
    VYO_Channel c{};
    c.id = id;
    c.dataFormat = format;
    c.unit = unit;
    c.xRes = w;
    c.yRes = h;
    return c;
}

TEST(ViewFrameMessage, CarriesEveryChannelAlignedAndUnchanged) {
    // The data take 18, 12, 0 and 20 bytes. Apart from the empty one, none is a multiple of 8, so
    // each needs padding before whatever follows.
    TestFrame t({channel(VYO_ChannelIdDistance, VYO_DataFormatUInt16, VYO_UnitMillimeter, 3, 3),
                 channel(VYO_ChannelIdX, VYO_DataFormatFloat32, VYO_UnitMeter, 3, 1),
                 channel(VYO_ChannelIdAmplitude, VYO_DataFormatUInt16, VYO_UnitUnitless, 0, 0),
                 channel(VYO_ChannelIdFlags, VYO_DataFormatUInt32, VYO_UnitUnitless, 5, 1)});
    const std::vector<uint8_t> m = encodeFrameMessage(t.frame, 42, 1);
    const auto back = decodeFrameMessage(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frameCounter, 0xABCD1234u);
    EXPECT_EQ(back->timeStamp, 987654u);
    EXPECT_EQ(back->sequence, 42u);
    EXPECT_EQ(back->flags, 1);
    // The size agrees with the first channel and is not the maximum, since the flags channel is 5
    // wide.
    EXPECT_EQ(back->width, 3);
    EXPECT_EQ(back->height, 3);
    ASSERT_EQ(back->channels.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const VYO_Channel& c = t.channels[i];
        const FrameMessageChannel& b = back->channels[i];
        EXPECT_EQ(b.id, static_cast<uint32_t>(c.id));
        EXPECT_EQ(b.view.dataFormat, c.dataFormat);
        EXPECT_EQ(b.view.unit, c.unit);
        EXPECT_EQ(b.view.xRes, c.xRes);
        EXPECT_EQ(b.view.yRes, c.yRes);
        // The decoded views point into m instead of holding copies, so m must outlive them.
        const auto offset = static_cast<const uint8_t*>(b.view.data) - m.data();
        EXPECT_EQ(offset % 8, 0) << i;
        // An empty vector may return a null data(), which memcmp must not be given even for zero
        // bytes.
        if (!t.data[i].empty()) {
            EXPECT_EQ(std::memcmp(b.view.data, c.data, t.data[i].size()), 0) << i;
        }
    }
    EXPECT_EQ(back->channel(VYO_ChannelIdX)->xRes, 3);
    EXPECT_FALSE(back->channel(VYO_ChannelIdZ));
    // The last channel's 20 bytes are padded as well, so the whole message is a multiple of 8
    // long.
    EXPECT_EQ(m.size() % 8, 0u);
}

TEST(ViewFrameMessage, AFrameWithoutChannels) {
    TestFrame t({});
    // The encoded message is a temporary that is gone after this line. That does no harm here
    // because no channel view refers to it.
    const auto back = decodeFrameMessage(encodeFrameMessage(t.frame, 1, 0));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->channels.empty());
    EXPECT_EQ(back->width, 0);
}

TEST(ViewFrameMessage, RefusesWhatItDidNotWrite) {
    TestFrame t({channel(VYO_ChannelIdDistance, VYO_DataFormatUInt16, VYO_UnitMillimeter, 4, 2)});
    const std::vector<uint8_t> good = encodeFrameMessage(t.frame, 1, 0);
    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>&);
    };
    // The indices show the layout: the channel count at byte 20, the channel table from byte 32,
    // and in an entry the data offset at +16 and the length at +20. The offset is little-endian,
    // so 0x7F in its top byte, at +19, moves the data about 2 GiB away.
    const Case cases[] = {
        {"empty", [](std::vector<uint8_t>& m) { m.clear(); }},
        {"short header", [](std::vector<uint8_t>& m) { m.resize(20); }},
        {"magic", [](std::vector<uint8_t>& m) { m[0] = 'X'; }},
        {"version", [](std::vector<uint8_t>& m) { m[4] = 2; }},
        {"channel table past the end", [](std::vector<uint8_t>& m) { m[20] = 200; }},
        {"data cut", [](std::vector<uint8_t>& m) { m.resize(m.size() - 1); }},
        {"length not the size rule", [](std::vector<uint8_t>& m) { m[32 + 20] += 2; }},
        {"offset unaligned", [](std::vector<uint8_t>& m) { m[32 + 16] += 1; }},
        {"offset far away", [](std::vector<uint8_t>& m) { m[32 + 19] = 0x7F; }},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy, so the damage does not add up.
        std::vector<uint8_t> m = good;
        c.spoil(m);
        EXPECT_FALSE(decodeFrameMessage(m)) << c.name;
    }
    // The untouched message still decodes, so the refusals above come from the spoiled bytes
    // alone.
    EXPECT_TRUE(decodeFrameMessage(good));
}

// A recording plays at its camera's pace where the stamps increase; every
// other step is shown at the fixed rate.
TEST(PlaybackPacing, FollowsTheCameraStampsWhereTheyIncrease) {
    using us = std::chrono::microseconds;
    constexpr int64_t F = fixedPlaybackPeriod.count();
    struct Case {
        const char* name;
        std::vector<uint32_t> stamps;
        std::vector<int64_t> periods; // microseconds, the last one included
        // How many steps take their period from the stamps instead of the fixed rate.
        std::size_t stamped;
    };
    // Period i is the time from frame i to frame i + 1; the last frame has no successor and gets
    // F. In the wrap case 1040 to 1080 gives 40000, 1080 to 0 gives F, 0 to 40 gives 40000, 40 to
    // 40 gives F and 40 to 80 gives 40000, so 3 steps are stamped. In the pause case 1040 to 9000
    // is 7.96 s and falls back to F, while the step after it counts again.
    const Case cases[] = {
        {"milliseconds at 25 frames/s", {1000, 1040, 1080, 1120}, {40000, 40000, 40000, F}, 3},
        {"microseconds at 40 frames/s", {25000, 50000, 75000}, {25000, 25000, F}, 2},
        {"milliseconds at 1 frame/s", {1000, 2000, 3000}, {1000000, 1000000, F}, 2},
        {"a step back (a wrap) and an equal stamp", {1040, 1080, 0, 40, 40, 80}, {40000, F, 40000, F, 40000, F}, 3},
        {"a pause longer than 5 s", {1000, 1040, 9000, 9040}, {40000, F, 40000, F}, 2},
        {"stamps that never increase", {0, 0, 0}, {F, F, F}, 0},
        {"one frame", {1234}, {F}, 0},
        {"no frames", {}, {}, 0},
    };
    for (const Case& c : cases) {
        const PlaybackPacing p = playbackPacing(c.stamps);
        std::vector<int64_t> got;
        for (us period : p.periods) got.push_back(period.count());
        EXPECT_EQ(got, c.periods) << c.name;
        EXPECT_EQ(p.stampedSteps, c.stamped) << c.name;
    }
}

} // namespace
