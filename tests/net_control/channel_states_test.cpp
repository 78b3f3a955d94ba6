// The channel states change in one place, which knows the transitions a
// channel can make: every pair of states is walked, and a real connection
// traces its changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera_fixture.h"
#include "net/channel_state.h"

namespace {

using vyo::net::Channel;
using vyo::net::ConnectionState;
using S = ConnectionState;

const S allStates[] = {S::off, S::pending, S::lost, S::connected, S::closed};

TEST(ChannelStates, TransitionTable) {
    struct Row {
        S to;
        std::vector<S> from; // the states a channel may leave for `to`
    } rows[] = {
        {S::off, {S::off, S::pending, S::lost, S::connected, S::closed}},
        {S::pending, {S::off, S::connected, S::lost}},
        {S::lost, {S::connected}},
        {S::connected, {S::pending, S::lost}},
        {S::closed, {S::off, S::pending, S::lost, S::connected, S::closed}},
    };
    for (const Row& r : rows)
        for (S from : allStates) {
            const bool listed = std::find(r.from.begin(), r.from.end(), from) != r.from.end();
            EXPECT_EQ(vyo::net::transitionAllowed(from, r.to), listed)
                << vyo::net::stateName(from) << " -> " << vyo::net::stateName(r.to);
        }
}

std::vector<std::string> texts;
void VYO_CALL record(VYO_Handle, VYO_EventId, const char* text) { texts.emplace_back(text); }

// An impossible change is told among the informational messages (a fault
// of ours has no place beside the camera's errors at level 1); a change to
// the state a channel is in traces nothing.
TEST(ChannelStates, ImpossibleChangeIsRefusedAndUnchangedStateIsNotTraced) {
    struct Case {
        uint8_t verbosity;
        std::vector<std::string> expected;
    } cases[] = {
        {15,
         {"TCP control: refused state change off -> lost", "TCP control: off -> pending",
          "TCP control: pending -> connected"}},
        {10, {"TCP control: refused state change off -> lost"}},
        {9, {}},
    };
    for (const Case& k : cases) {
        vyo::net::NetInstance record_;
        record_.info.infoEventEx = record;
        record_.info.verbosity = k.verbosity;
        texts.clear();
        EXPECT_FALSE(vyo::net::setChannelState(record_, Channel::tcpControl, S::lost)); // off -> lost
        EXPECT_EQ(record_.tcpControlState.load(), S::off);
        EXPECT_TRUE(vyo::net::setChannelState(record_, Channel::udpControl, S::off));
        EXPECT_TRUE(vyo::net::setChannelState(record_, Channel::tcpControl, S::pending));
        EXPECT_TRUE(vyo::net::setChannelState(record_, Channel::tcpControl, S::connected));
        EXPECT_TRUE(vyo::net::setChannelState(record_, Channel::tcpControl, S::connected));
        EXPECT_EQ(record_.tcpControlState.load(), S::connected);
        EXPECT_EQ(texts, k.expected) << int{k.verbosity};
    }
}

// A TCP camera: open traces each channel's way to connected, and the UDP
// control channel it does not use is never touched (its "off -> off" when
// TCP wins changes nothing).
class TracedConnection : public vyo::test::CameraTest {};

TEST_F(TracedConnection, OpenAndCloseTraceEveryChange) {
    open(vyo::test::Transport::tcp); // traces at level 15
    ASSERT_EQ(VYOclose(&handle), VYO_StatusOk);
    auto& log = vyo::test::EventLog::get();
    for (const char* t : {"TCP control: off -> pending", "TCP control: pending -> connected",
                          "TCP control: connected -> closed"})
        EXPECT_TRUE(log.contains(t)) << t;
    EXPECT_FALSE(log.contains("UDP control: off -> pending"));
    EXPECT_FALSE(log.contains("UDP control: off -> off"));
    EXPECT_EQ(log.dump().find("refused state change"), std::string::npos) << log.dump();
}

} // namespace
