// The sockets the Ethernet library uses: IPv4 UDP and TCP, readiness waits,
// options and local address enumeration. POSIX half in os_socket_posix.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net_instance.h"

namespace vyo::net::os {

using Ipv4 = std::array<uint8_t, 4>;

// The error of the last failed socket call of this thread (0 when none).
int lastSocketError();
bool isTimeoutError(int error);    // would block / timed out: try again
bool isInProgressError(int error); // a non-blocking connect under way
bool isMessageTooLong(int error);

SocketHandle openUdpSocket();
SocketHandle openTcpSocket();
// 0 on success, else the socket error.
int closeSocket(SocketHandle s);
int shutdownSocket(SocketHandle s);
int setReuseAddress(SocketHandle s);
int setReceiveTimeout(SocketHandle s, uint32_t ms);
int setReceiveBuffer(SocketHandle s, int bytes);
int setNonBlocking(SocketHandle s);
int bindIpv4(SocketHandle s, const Ipv4* address, uint16_t port); // nullptr: any address
int joinMulticastGroup(SocketHandle s, const Ipv4& group, const Ipv4& interfaceAddress);
// 0 when connected at once, else the socket error (in progress for a non-blocking socket).
int connectIpv4(SocketHandle s, const Ipv4& address, uint16_t port);
// The error left on a socket by an asynchronous connect (0: connected).
int pendingError(SocketHandle s);

enum class Readiness { ready, timeout, failed };
Readiness waitReadable(SocketHandle s, uint32_t ms);
Readiness waitWritable(SocketHandle s, uint32_t ms);

// Bytes moved, or -1 (lastSocketError tells why). Sending never blocks and
// never raises SIGPIPE.
long sendBytes(SocketHandle s, const uint8_t* data, std::size_t length);
long sendTo(SocketHandle s, const uint8_t* data, std::size_t length, const Ipv4& address, uint16_t port);
long receiveBytes(SocketHandle s, uint8_t* data, std::size_t length);
// A whole datagram; a larger one is cut to length. from/fromPort may be null.
long receiveFrom(SocketHandle s, uint8_t* data, std::size_t length, Ipv4* from, uint16_t* fromPort);
// Drops everything already received, without waiting.
void discardPending(SocketHandle s, bool datagram);

// Every IPv4 address of this host's interfaces; 0 or the error code.
int localIpv4Addresses(std::vector<Ipv4>& out);

// Start and stop of the socket library (needed on Windows only).
int socketLibraryStart();
void socketLibraryStop();

} // namespace vyo::net::os
