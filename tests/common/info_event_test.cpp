/*
 * Checks how reportInfoEvent filters, formats and delivers a message through an InfoSink, which is
 * filled here with the plain callback, the extended callback, the verbosity and the handle. The
 * callbacks append what they receive to two global lists, and the fixture empties both before each
 * test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/info_event.h"

namespace {

// The text is copied into a string, so it stays readable after the callback has returned.
struct Seen {
    VYO_Handle handle;
    VYO_EventId id;
    std::string text;
};
// Globals, because the callbacks are plain functions and the plain one receives no handle or other
// context.
std::vector<Seen> plain, extended;

void VYO_CALL onPlain(VYO_EventId id, const char* text) { plain.push_back({nullptr, id, text}); }
void VYO_CALL onExtended(VYO_Handle h, VYO_EventId id, const char* text) { extended.push_back({h, id, text}); }

class InfoEvents : public ::testing::Test {
protected:
    void SetUp() override {
        plain.clear();
        extended.clear();
    }
};

// A level equal to the verbosity still passes; verbosity 0 silences even level 1.
TEST_F(InfoEvents, LevelAboveVerbosityIsDropped) {
    vyo::InfoSink sink{onPlain, nullptr, 3, nullptr};
    vyo::reportInfoEvent(sink, 3, VYO_EventIdInformation, 0, "delivered");
    vyo::reportInfoEvent(sink, 10, VYO_EventIdInformation, 0, "dropped");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].text, "delivered");
    vyo::InfoSink silent{onPlain, nullptr, 0, nullptr};
    vyo::reportInfoEvent(silent, 1, VYO_EventIdGenericError, 0, "dropped");
    EXPECT_EQ(plain.size(), 1u);
}

// Status 0 adds nothing, so the text arrives bare.
TEST_F(InfoEvents, StatusIsAppendedAfterTwoSpaces) {
    vyo::InfoSink sink{onPlain, nullptr, 15, nullptr};
    vyo::reportInfoEvent(sink, 1, VYO_EventIdConnectionError, -24, "UDP control: Error in transmit()");
    vyo::reportInfoEvent(sink, 1, VYO_EventIdConnectionError, 0, "bare");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].text, "UDP control: Error in transmit()  (-24)");
    EXPECT_EQ(plain[0].id, VYO_EventIdConnectionError);
    EXPECT_EQ(plain[1].text, "bare");
}

TEST_F(InfoEvents, ExtendedCallbackWinsAndCarriesTheHandle) {
    auto handle = reinterpret_cast<VYO_Handle>(0x1234);
    vyo::InfoSink sink{onPlain, onExtended, 15, handle};
    vyo::reportInfoEvent(sink, 1, -5005, 0, "x");
    EXPECT_TRUE(plain.empty());
    ASSERT_EQ(extended.size(), 1u);
    EXPECT_EQ(extended[0].handle, handle);
    EXPECT_EQ(extended[0].id, -5005) << "other identifiers pass unchanged";
}

// The limit covers the finished text: 500 characters plus the status are cut to 199, and the
// status is lost.
TEST_F(InfoEvents, LongTextIsCutAt199Characters) {
    vyo::InfoSink sink{onPlain, nullptr, 15, nullptr};
    std::string longText(500, 'a');
    vyo::reportInfoEvent(sink, 1, VYO_EventIdInformation, -1, longText.c_str());
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].text, std::string(199, 'a'));
}

TEST_F(InfoEvents, NoCallbackDoesNothing) {
    vyo::InfoSink sink{nullptr, nullptr, 15, nullptr};
    vyo::reportInfoEvent(sink, 1, VYO_EventIdInformation, 0, "nobody listens");
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(extended.empty());
}

} // namespace
