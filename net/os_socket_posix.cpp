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

#include "os_socket.h"

namespace vyo::net::os {

namespace {

thread_local int lastError = 0;

int result(int rc) {
    if (rc == 0) return 0;
    lastError = errno;
    return lastError == 0 ? -1 : lastError;
}

sockaddr_in toSockaddr(const Ipv4* address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (address != nullptr) std::memcpy(&sa.sin_addr, address->data(), 4);
    else sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return sa;
}

Readiness waitFor(SocketHandle s, short events, uint32_t ms) {
    pollfd p{s, events, 0};
    int timeout = ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    for (;;) {
        int n = poll(&p, 1, timeout);
        if (n > 0) return (p.revents & POLLNVAL) ? Readiness::failed : Readiness::ready;
        if (n == 0) return Readiness::timeout;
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
bool isTimeoutError(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINTR; }
bool isInProgressError(int e) { return e == EINPROGRESS || e == EWOULDBLOCK || e == EAGAIN; }
bool isMessageTooLong(int e) { return e == EMSGSIZE; }

SocketHandle openUdpSocket() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) lastError = errno;
    return s < 0 ? noSocket : s;
}

SocketHandle openTcpSocket() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) lastError = errno;
    return s < 0 ? noSocket : s;
}

int closeSocket(SocketHandle s) { return result(close(s)); }
int shutdownSocket(SocketHandle s) {
    int rc = shutdown(s, SHUT_RDWR);
    // A peer that already went away leaves nothing to shut down.
    if (rc != 0 && errno == ENOTCONN) return 0;
    return result(rc);
}

int setReuseAddress(SocketHandle s) {
    int one = 1;
    return result(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
}

int setReceiveTimeout(SocketHandle s, uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return result(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

int setReceiveBuffer(SocketHandle s, int bytes) {
    return result(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes));
}

int setNonBlocking(SocketHandle s) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return result(-1);
    return result(fcntl(s, F_SETFL, flags | O_NONBLOCK));
}

int bindIpv4(SocketHandle s, const Ipv4* address, uint16_t port) {
    sockaddr_in sa = toSockaddr(address, port);
    return result(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int joinMulticastGroup(SocketHandle s, const Ipv4& group, const Ipv4& interfaceAddress) {
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group.data(), 4);
    std::memcpy(&m.imr_interface, interfaceAddress.data(), 4);
    return result(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
}

int connectIpv4(SocketHandle s, const Ipv4& address, uint16_t port) {
    sockaddr_in sa = toSockaddr(&address, port);
    return result(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int pendingError(SocketHandle s) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return result(-1);
    return error;
}

Readiness waitReadable(SocketHandle s, uint32_t ms) { return waitFor(s, POLLIN, ms); }
Readiness waitWritable(SocketHandle s, uint32_t ms) { return waitFor(s, POLLOUT, ms); }

long sendBytes(SocketHandle s, const uint8_t* data, std::size_t length) {
    return moved(send(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long sendTo(SocketHandle s, const uint8_t* data, std::size_t length, const Ipv4& address, uint16_t port) {
    sockaddr_in sa = toSockaddr(&address, port);
    return moved(sendto(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

long receiveBytes(SocketHandle s, uint8_t* data, std::size_t length) { return moved(recv(s, data, length, 0)); }

long receiveFrom(SocketHandle s, uint8_t* data, std::size_t length, Ipv4* from, uint16_t* fromPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(s, data, length, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
        if (from != nullptr) std::memcpy(from->data(), &sa.sin_addr, 4);
        if (fromPort != nullptr) *fromPort = ntohs(sa.sin_port);
    }
    return moved(n);
}

void discardPending(SocketHandle s, bool datagram) {
    uint8_t sink[2048];
    for (int i = 0; i < 1024; ++i) { // bounded: a flooding peer cannot hold the caller here
        ssize_t n = recv(s, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0 && !(datagram && n == 0)) return;
    }
}

int localIpv4Addresses(std::vector<Ipv4>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno == 0 ? -1 : errno;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        Ipv4 a{};
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        out.push_back(a);
    }
    freeifaddrs(list);
    return 0;
}

int socketLibraryStart() { return 0; }
void socketLibraryStop() {}

} // namespace vyo::net::os
