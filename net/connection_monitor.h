// The connection monitor: one thread per handle that opens, probes, reopens
// and finally closes the sockets, and sends the keep-alive messages.
#pragma once

#include "net_instance.h"

namespace vyo::net {

inline constexpr uint32_t monitorPassMs = 50;
inline constexpr uint32_t keepAliveRetryMs = 500;
inline constexpr uint32_t tcpConnectWaitMs = 4000;
inline constexpr uint32_t udpReceiveTimeoutMs = 500;
inline constexpr int udpReceiveBufferBytes = 1500000;

// Body of connectionMonitorThread.
void connectionMonitorRunFunction(NetInstance& instance);

// One keep-alive transaction; the caller holds controlMutex.
VYO_Status sendKeepAliveMsg(NetInstance& instance);

// VYOisConnected on an entered handle: every channel in use is connected.
bool isConnected(NetInstance& instance);

} // namespace vyo::net
