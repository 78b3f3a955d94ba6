/*
 * Wraps the Berkeley socket calls for IPv4 UDP and TCP, turning handles into descriptors and errno
 * into return values. Setup calls give 0 or an error number, while transfers give a byte count or
 * -1 and leave the reason in a per-thread variable. Waiting goes through one poll loop, which the
 * readable, writable and connected waits share. The batch receiver takes many datagrams in one
 * system call and needs a successful allocate before its first receive.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "os_socket.h"
#include "common/os_time.h"

namespace vyo::net::os {

namespace {

// Kept apart from errno, which later library calls may overwrite. Success does not clear it, so it
// has meaning just after a failure on the same thread.
thread_local int lastError = 0;

int fd(SocketHandle s) { return static_cast<int>(toNative(s)); }

// Must run straight after the failing call, before anything else can change errno. An errno of 0
// becomes -1, so a failure cannot read as success.
int result(int rc) {
    if (rc == 0) return 0;
    lastError = errno;
    return lastError == 0 ? -1 : lastError;
}

// The address bytes are already in network order and are copied as they stand; the port arrives in
// host order and is swapped. A null address means all local interfaces.
sockaddr_in toSockaddr(const Ipv4* address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (address != nullptr) std::memcpy(&sa.sin_addr, address->data(), 4);
    else sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return sa;
}

Readiness waitFor(SocketHandle s, short events, uint32_t ms) {
    pollfd p{fd(s), events, 0};
    // poll takes a signed time-out and waits forever on a negative one: 0xFFFFFFFF cast directly
    // would become -1.
    int timeout = ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    for (;;) {
        int n = poll(&p, 1, timeout);
        // An error or hang-up counts as ready, so that the next call on the socket reports it.
        // POLLNVAL means the descriptor is not open.
        if (n > 0) return (p.revents & POLLNVAL) ? Readiness::failed : Readiness::ready;
        if (n == 0) return Readiness::timeout;
        // A signal that interrupts poll is no failure; the loop polls again.
        if (errno != EINTR) {
            lastError = errno;
            return Readiness::failed;
        }
    }
}

long moved(ssize_t n) {
    if (n < 0) lastError = errno;
    return static_cast<long>(n);
}

} // namespace

int lastSocketError() { return lastError; }
// An expired SO_RCVTIMEO shows as EAGAIN or EWOULDBLOCK. EINTR is counted here too, so a receive
// cut short by a signal looks like one that got nothing.
bool isTimeoutError(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINTR; }
bool isInProgressError(int e) { return e == EINPROGRESS || e == EWOULDBLOCK || e == EAGAIN; }
bool isMessageTooLong(int e) { return e == EMSGSIZE; }
bool isConnectionRefused(int e) { return e == ECONNREFUSED; }

SocketHandle openUdpSocket() {
    // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) lastError = errno;
    return s < 0 ? noSocket : fromNative(s);
}

SocketHandle openTcpSocket() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) lastError = errno;
    return s < 0 ? noSocket : fromNative(s);
}

int closeSocket(SocketHandle s) { return result(close(fd(s))); }
int shutdownSocket(SocketHandle s) {
    int rc = shutdown(fd(s), SHUT_RDWR);
    // A peer that already went away leaves nothing to shut down.
    if (rc != 0 && errno == ENOTCONN) return 0;
    return result(rc);
}

// A UDP port is shared only among sockets that all set SO_REUSEADDR, so a
// socket without it holds its port alone.
int setPortUse(SocketHandle s, PortUse use) {
    if (use == PortUse::exclusive) return 0;
    int one = 1;
    return result(setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
}

int setReceiveTimeout(SocketHandle s, uint32_t ms) {
    // 1500 ms becomes 1 s and 500000 us. 0 ms gives a zero timeval, which means no time-out: a
    // blocking receive then waits indefinitely.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return result(setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

int setReceiveBuffer(SocketHandle s, int bytes) {
    return result(setsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes));
}

int setNonBlocking(SocketHandle s) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    int flags = fcntl(fd(s), F_GETFL, 0);
    if (flags < 0) return result(-1);
    return result(fcntl(fd(s), F_SETFL, flags | O_NONBLOCK));
}

int bindIpv4(SocketHandle s, const Ipv4* address, uint16_t port) {
    sockaddr_in sa = toSockaddr(address, port);
    return result(bind(fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int joinMulticastGroup(SocketHandle s, const Ipv4& group, const Ipv4& interfaceAddress) {
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd(s), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) return result(-1);
    // Port 0 means the socket is not bound yet. Linux would accept the join, so it is refused here
    // to match Windows: bind first, then join.
    if (bound.sin_port == 0) {
        lastError = EINVAL;
        return EINVAL;
    }
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group.data(), 4);
    std::memcpy(&m.imr_interface, interfaceAddress.data(), 4);
    return result(setsockopt(fd(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
}

int connectIpv4(SocketHandle s, const Ipv4& address, uint16_t port) {
    sockaddr_in sa = toSockaddr(&address, port);
    return result(connect(fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

// Reading SO_ERROR also clears it, so a second call gives 0. After a non-blocking connect has
// become ready, 0 means it succeeded.
int pendingError(SocketHandle s) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return result(-1);
    return error;
}

Readiness waitReadable(SocketHandle s, uint32_t ms) { return waitFor(s, POLLIN, ms); }
Readiness waitWritable(SocketHandle s, uint32_t ms) { return waitFor(s, POLLOUT, ms); }
// poll reports a failed connect as writable (with POLLERR).
Readiness waitConnected(SocketHandle s, uint32_t ms) { return waitFor(s, POLLOUT, ms); }

long sendBytes(SocketHandle s, const uint8_t* data, std::size_t length) {
    // Without MSG_NOSIGNAL, writing to a stream whose peer has closed raises SIGPIPE, which ends
    // the process by default. With MSG_DONTWAIT a full send buffer gives EAGAIN instead of
    // blocking.
    return moved(send(fd(s), data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long sendTo(SocketHandle s, const uint8_t* data, std::size_t length, const Ipv4& address, uint16_t port) {
    sockaddr_in sa = toSockaddr(&address, port);
    return moved(sendto(fd(s), data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

long receiveBytes(SocketHandle s, uint8_t* data, std::size_t length) { return moved(recv(fd(s), data, length, 0)); }

long receiveFrom(SocketHandle s, uint8_t* data, std::size_t length, Ipv4* from, uint16_t* fromPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd(s), data, length, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // The sender is stored only on success; after a failure the caller's variables keep their old
    // values.
    if (n >= 0) {
        if (from != nullptr) std::memcpy(from->data(), &sa.sin_addr, 4);
        if (fromPort != nullptr) *fromPort = ntohs(sa.sin_port);
    }
    return moved(n);
}

void discardPending(SocketHandle s, bool datagram) {
    uint8_t sink[2048];
    for (int i = 0; i < 1024; ++i) { // bounded: a flooding peer cannot hold the caller here
        ssize_t n = recv(fd(s), sink, sizeof sink, MSG_DONTWAIT);
        // Zero bytes means an empty datagram on UDP, with more perhaps queued behind it, but a
        // closed peer on TCP. Negative means nothing is left or the receive failed.
        if (n <= 0 && !(datagram && n == 0)) return;
    }
}

int localIpv4Addresses(std::vector<Ipv4>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno == 0 ? -1 : errno;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Interfaces without an address have a null ifa_addr. An interface with several IPv4
        // addresses has one list entry for each, and loopback is not filtered out.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        Ipv4 a{};
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        out.push_back(a);
    }
    freeifaddrs(list);
    return 0;
}

// The message headers hold pointers into iov and from of the same object, so it must stay where it
// was allocated.
struct DatagramBatch::Headers {
    iovec iov[datagramBatchCapacity] = {};
    mmsghdr msgs[datagramBatchCapacity] = {};
    sockaddr_in from[datagramBatchCapacity] = {};
};

// One recvmmsg fills many buffers before any length is known: each holds the
// largest datagram from the start. Pages no datagram reaches are never
// touched, so smaller datagrams cost no more memory than they fill.
DatagramBatch::DatagramBatch(uint32_t largest) : size_(largest), largest_(largest) {}
DatagramBatch::~DatagramBatch() = default;

bool DatagramBatch::allocate() {
    if (!headers_) headers_.reset(new (std::nothrow) Headers);
    if (!headers_) return false;
    // The bytes are left uninitialised on purpose: zeroing them would touch all the pages. The
    // headers are kept between calls, but new storage means their pointers must be set again
    // below.
    storage_.reset(new (std::nothrow) uint8_t[std::size_t{size_} * datagramBatchCapacity]);
    if (!storage_) return false;
    for (unsigned i = 0; i < datagramBatchCapacity; ++i) {
        // With a size of 9000, buffer 2 starts at byte 18000. The product is formed in size_t so
        // that it cannot wrap at 32 bits.
        headers_->iov[i] = {storage_.get() + std::size_t{i} * size_, size_};
        headers_->msgs[i] = {};
        headers_->msgs[i].msg_hdr.msg_iov = &headers_->iov[i];
        headers_->msgs[i].msg_hdr.msg_iovlen = 1;
        headers_->msgs[i].msg_hdr.msg_name = &headers_->from[i];
    }
    return true;
}

// MSG_TRUNC makes each length the datagram's real one, so a datagram that
// did not fit is recognised.
int DatagramBatch::receive(SocketHandle s) {
    Headers& h = *headers_;
    // The kernel overwrites msg_namelen with the length of the sender's address, so it is reset
    // before each batch.
    for (unsigned i = 0; i < datagramBatchCapacity; ++i) h.msgs[i].msg_hdr.msg_namelen = sizeof h.from[i];
    // MSG_WAITFORONE blocks for the first datagram at most, then takes what is already queued.
    const int n = recvmmsg(fd(s), h.msgs, datagramBatchCapacity, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (n < 0) {
        lastError = errno;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        lengths_[i] = h.msgs[i].msg_len;
        // The sender stays in network byte order; 0 stands for no IPv4 sender.
        senders_[i] = h.msgs[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && h.from[i].sin_family == AF_INET
                          ? h.from[i].sin_addr.s_addr
                          : 0;
    }
    return n;
}

void DatagramBatch::pause(uint32_t us) { sleepUs(us); }

int socketLibraryStart() { return 0; }
void socketLibraryStop() {}

} // namespace vyo::net::os
