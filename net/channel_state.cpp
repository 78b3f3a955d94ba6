#include "channel_state.h"

#include <cstdio>

#include "net_report.h"

namespace vyo::net {

const char* channelName(Channel channel) {
    switch (channel) {
    case Channel::udpData: return "UDP data";
    case Channel::udpControl: return "UDP control";
    case Channel::tcpControl: return "TCP control";
    }
    return "?";
}

const char* stateName(ConnectionState state) {
    switch (state) {
    case ConnectionState::off: return "off";
    case ConnectionState::pending: return "pending";
    case ConnectionState::lost: return "lost";
    case ConnectionState::connected: return "connected";
    case ConnectionState::closed: return "closed";
    }
    return "?";
}

std::atomic<ConnectionState>& channelState(NetInstance& instance, Channel channel) {
    switch (channel) {
    case Channel::udpData: return instance.udpDataState;
    case Channel::udpControl: return instance.udpControlState;
    case Channel::tcpControl: break;
    }
    return instance.tcpControlState;
}

bool transitionAllowed(ConnectionState from, ConnectionState to) {
    switch (to) {
    case ConnectionState::off:
    case ConnectionState::closed: return true;
    // From lost too: a probe whose own transmit or receive failed has marked
    // the channel lost before the probe sets it back to pending.
    case ConnectionState::pending:
        return from == ConnectionState::off || from == ConnectionState::connected || from == ConnectionState::lost;
    case ConnectionState::connected: return from == ConnectionState::pending || from == ConnectionState::lost;
    case ConnectionState::lost: return from == ConnectionState::connected;
    }
    return false;
}

bool setChannelState(NetInstance& instance, Channel channel, ConnectionState to) {
    std::atomic<ConnectionState>& state = channelState(instance, channel);
    const ConnectionState from = state.load();
    if (from == to) return true; // nothing changes, nothing to trace
    char text[96];
    if (!transitionAllowed(from, to)) {
        // A fault of ours, not the camera's: told among the informational
        // messages rather than beside the camera's errors.
        std::snprintf(text, sizeof text, "%s: refused state change %s -> %s", channelName(channel), stateName(from),
                      stateName(to));
        report(instance, 10, VYO_EventIdGenericError, 0, text);
        return false;
    }
    state = to;
    if (instance.info.verbosity >= 15) {
        std::snprintf(text, sizeof text, "%s: %s -> %s", channelName(channel), stateName(from), stateName(to));
        report(instance, 15, VYO_EventIdInformation, 0, text);
    }
    return true;
}

} // namespace vyo::net
