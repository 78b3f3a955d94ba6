// The states of a handle's three channels and the one place that changes
// them: every change is checked against the transitions a channel can make
// and traced, so a wrong one shows instead of leaving a channel stuck.
#pragma once

#include <atomic>

#include "net_instance.h"

namespace vyo::net {

enum class Channel : uint8_t { udpData, udpControl, tcpControl };

const char* channelName(Channel channel); // "UDP data", "UDP control", "TCP control"
const char* stateName(ConnectionState state);
std::atomic<ConnectionState>& channelState(NetInstance& instance, Channel channel);

// pending or lost -> connected (opened, probe answered); connected or lost ->
// pending (probe unanswered); connected -> lost (socket failed); off ->
// pending (configured at open); any -> off (the other control channel won)
// or closed (closed at the end).
bool transitionAllowed(ConnectionState from, ConnectionState to);

// Makes the change and traces it at level 15 ("UDP data: pending -> connected");
// a change to the state the channel is in does nothing and traces nothing;
// refuses an impossible one, reports it (level 10) and returns false. Not
// called under dataMutex: a report may run the application's callback.
bool setChannelState(NetInstance& instance, Channel channel, ConnectionState to);

} // namespace vyo::net
