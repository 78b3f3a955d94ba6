/*
 * Implements a small IPv4 socket layer for UDP, TCP and multicast over the Berkeley socket calls.
 * Callers hold ports in host order and address bytes in network order; two helpers turn these into
 * sockaddr_in on the way in and back on the way out. bind, connect, listen and joinMulticast
 * return 0 or an error code, while the calls that move data return a count or a negative number
 * and leave the cause in errno for lastError().
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim_socket.h"

namespace vyo::sim::net::sock {

namespace {

int fd(Socket s) { return static_cast<int>(s); }

sockaddr_in toSockaddr(const Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    // The four address bytes are already in network order and are copied as they are; only the
    // port needs swapping.
    std::memcpy(&sa.sin_addr, e.address.data(), 4);
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    Endpoint e;
    std::memcpy(e.address.data(), &sa.sin_addr, 4);
    e.port = ntohs(sa.sin_port);
    return e;
}

// Reads errno, so it must wrap the system call directly, before anything else can overwrite it. A
// failure that left errno at 0 becomes -1, so it cannot be taken for success.
int result(int rc) { return rc == 0 ? 0 : (errno == 0 ? -1 : errno); }

} // namespace

bool parseIpv4(const std::string& text, Ipv4& out) { return inet_pton(AF_INET, text.c_str(), out.data()) == 1; }

std::string ipv4Text(const Ipv4& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.data(), text, sizeof text);
    return text;
}

Socket openUdp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s < 0 ? none : s;
}

Socket openTcp() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? none : s;
}

// The leading :: reaches the system call; without it the name would resolve to this function and
// recurse.
void close(Socket s) { ::close(fd(s)); }

int bind(Socket s, const Endpoint& local) {
    sockaddr_in sa = toSockaddr(local);
    return result(::bind(fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int connect(Socket s, const Endpoint& remote) {
    sockaddr_in sa = toSockaddr(remote);
    return result(::connect(fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int listen(Socket s, int backlog) { return result(::listen(fd(s), backlog)); }

Socket accept(Socket s) {
    // accept4 sets close-on-exec in the same step, so a child started by another thread cannot
    // inherit the connection. The remote address is not asked for here; peer() gets it later.
    int c = ::accept4(fd(s), nullptr, nullptr, SOCK_CLOEXEC);
    return c < 0 ? none : c;
}

// After a bind to port 0 this tells which port the system picked. 0 means the query failed or the
// socket has no port yet.
uint16_t boundPort(Socket s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool peer(Socket s, Endpoint& out) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    out = fromSockaddr(sa);
    return true;
}

int lastError() { return errno; }
std::string errorText(int error) { return std::strerror(error); }

void setReuseAddress(Socket s) {
    int one = 1;
    setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void setSendBuffer(Socket s, int bytes) { setsockopt(fd(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
void setReceiveBuffer(Socket s, int bytes) { setsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void setMulticastInterface(Socket s, const Ipv4& local) {
    in_addr a{};
    std::memcpy(&a, local.data(), 4);
    setsockopt(fd(s), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

void setMulticastLoop(Socket s, bool on) {
    unsigned char loop = on ? 1 : 0;
    setsockopt(fd(s), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
}

void setResetOnClose(Socket s) {
    // Lingering switched on with a time of zero makes close drop unsent data and reset a TCP
    // connection instead of ending it in order.
    linger l{1, 0};
    setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int joinMulticast(Socket s, const Ipv4& group, const Ipv4& localInterface) {
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group.data(), 4);
    std::memcpy(&m.imr_interface, localInterface.data(), 4);
    return result(setsockopt(fd(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
}

void shutdownSend(Socket s) { shutdown(fd(s), SHUT_WR); }

int waitReadable(Socket s, int ms) {
    pollfd p{fd(s), POLLIN, 0};
    int n = poll(&p, 1, ms);
    // Errors and hang-ups also count as 1, so 1 means that the next receive will not block, not
    // that data is there. A negative ms waits without limit.
    return n > 0 ? 1 : n == 0 ? 0 : -1;
}

long send(Socket s, const void* data, std::size_t length) {
    // Without MSG_NOSIGNAL, writing to a connection the other side has closed would raise SIGPIPE
    // and by default end the process; with it the call fails with EPIPE.
    return static_cast<long>(::send(fd(s), data, length, MSG_NOSIGNAL));
}

long receive(Socket s, void* data, std::size_t length) { return static_cast<long>(recv(fd(s), data, length, 0)); }

long sendTo(Socket s, const void* data, std::size_t length, const Endpoint& to) {
    sockaddr_in sa = toSockaddr(to);
    return static_cast<long>(sendto(fd(s), data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

long receiveFrom(Socket s, void* data, std::size_t length, Endpoint* from) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd(s), data, length, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0 && from != nullptr) *from = fromSockaddr(sa);
    return static_cast<long>(n);
}

// Hands at most 64 datagrams to the kernel in one call and returns how many went out, so the
// caller must advance by the result. Of 100 datagrams the first call sends no more than 64,
// leaving at least 36.
int sendBatch(Socket s, const std::vector<uint8_t>* datagrams, std::size_t count, const Endpoint& to) {
    constexpr std::size_t most = 64;
    sockaddr_in sa = toSockaddr(to);
    mmsghdr msgs[most];
    iovec iov[most];
    const std::size_t n = count < most ? count : most;
    for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &sa;
        msgs[i].msg_hdr.msg_namelen = sizeof sa;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return sendmmsg(fd(s), msgs, static_cast<unsigned>(n), 0);
}

bool isTransient(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Repeats send until everything is taken: if 600 of 1000 bytes go first, the next call starts at
// byte 600. After false, part of the data may already be on its way, so starting over would repeat
// it.
bool sendAll(Socket s, const uint8_t* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        long n = send(s, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace vyo::sim::net::sock
