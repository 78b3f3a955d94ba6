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
// The data socket asks for more: the kernel grants up to net.core.rmem_max,
// and every byte of it is time the data thread may be kept off the processor
// without losing datagrams (1.5 MB is about 12 ms of a 1 Gbit/s link).
inline constexpr int udpDataReceiveBufferBytes = 16 << 20;

// A data address of 224.x.x.x is a multicast group: its handles share the
// port, each getting every datagram. Any other data address is unicast.
inline bool isMulticastGroup(const uint8_t* address) { return address[0] == 224; }

// Body of connectionMonitorThread.
void connectionMonitorRunFunction(NetInstance& instance);

// One keep-alive transaction; the caller holds controlMutex.
VYO_Status sendKeepAliveMsg(NetInstance& instance);

// VYOisConnected on an entered handle: every channel in use is connected.
bool isConnected(NetInstance& instance);

} // namespace vyo::net
