// The sockets the Ethernet library uses: IPv4 UDP and TCP, readiness waits,
// options and local address enumeration. POSIX half in os_socket_posix.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vyo::net {

// A socket of the operating system, opaque to the core (an int on POSIX, a
// SOCKET on Windows; both fit a pointer-sized integer, and both use all bits
// set for "no socket").
enum class SocketHandle : std::intptr_t {};
inline constexpr SocketHandle noSocket{-1};

} // namespace vyo::net

namespace vyo::net::os {

using Ipv4 = std::array<uint8_t, 4>;

// The error of the last failed socket call of this thread (0 when none).
int lastSocketError();
bool isTimeoutError(int error);    // would block / timed out: try again
bool isInProgressError(int error); // a non-blocking connect under way
bool isMessageTooLong(int error);
bool isConnectionRefused(int error); // nothing listens at the address and port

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

// Datagrams taken per system call by DatagramBatch.
inline constexpr unsigned datagramBatchCapacity = 32;

// The receive side of the data stream: one buffer per datagram of a batch,
// all of the same size, kept across calls. A datagram larger than its buffer
// is recognised: its length() is then above size() (its bytes are lost).
//
// How large the buffers are is the platform's choice, so that no datagram
// up to `largest` bytes is lost that one buffer at a time would keep: where
// one call takes many datagrams (recvmmsg) every buffer holds `largest` from
// the start; where datagrams are taken one call each (Windows) the buffers
// start at 2048 bytes and double after a datagram that did not fit, which
// then ends its batch, so only that datagram is lost and the next ones wait
// in the socket for the larger buffers.
class DatagramBatch {
public:
    explicit DatagramBatch(uint32_t largest);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Buffers of size() bytes each (after a datagram that did not fit: of
    // the next size); false when out of memory.
    bool allocate();
    // Buffers ready for the next receive (false also when they are to grow).
    bool allocated() const { return storage_ != nullptr && !grow_; }
    uint32_t size() const { return size_; }

    // Waits (up to the socket's receive time-out) for at least one datagram
    // and takes what else is already queued, up to the capacity. Returns the
    // number taken, or -1 (lastSocketError tells why).
    int receive(SocketHandle s);
    std::span<const uint8_t> datagram(unsigned i) const {
        return {storage_.get() + std::size_t{i} * size_, lengths_[i] < size_ ? lengths_[i] : size_};
    }
    uint32_t length(unsigned i) const { return lengths_[i]; }
    // The sender's IPv4 address in network byte order (0 when unknown).
    uint32_t sender(unsigned i) const { return senders_[i]; }

private:
    struct Headers; // the platform's per-datagram receive records
    uint32_t size_;
    [[maybe_unused]] uint32_t largest_; // where the buffers grow (Windows) as far as this
    bool grow_ = false; // a datagram did not fit: the next allocate() doubles size_
    std::unique_ptr<uint8_t[]> storage_;
    std::unique_ptr<Headers> headers_;
    uint32_t lengths_[datagramBatchCapacity] = {};
    uint32_t senders_[datagramBatchCapacity] = {};
};

// A socket given by its native value (tests hand the library sockets they made).
inline SocketHandle fromNative(std::intptr_t native) { return static_cast<SocketHandle>(native); }
inline std::intptr_t toNative(SocketHandle s) { return static_cast<std::intptr_t>(s); }

// Every IPv4 address of this host's interfaces; 0 or the error code.
int localIpv4Addresses(std::vector<Ipv4>& out);

// Start and stop of the socket library (needed on Windows only).
int socketLibraryStart();
void socketLibraryStop();

} // namespace vyo::net::os
