/*
 * Implements the IPv4 socket interface over Winsock, with the same return conventions as the POSIX
 * version: 0 or an error code from set-up calls, a count or a negative number from transfers.
 * Opening a socket or parsing an address starts Winsock on demand. Where Winsock behaves
 * differently, the functions level it out: handles are made non-inheritable after creation,
 * refused datagrams are kept from failing receives, oversized datagrams are reported as cut, and
 * batches go out one datagram at a time.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstring>

#include "sim_socket.h"

namespace vyo::sim::net::sock {

namespace {

SOCKET native(Socket s) { return static_cast<SOCKET>(s); }

// Winsock must be started before the first socket; it stays up for the process.
bool started() {
    // A static local is initialised once, even when several threads arrive together. The outcome
    // is kept too, so a failed start is not tried again and every later open returns none.
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

sockaddr_in toSockaddr(const Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    std::memcpy(&sa.sin_addr, e.address.data(), 4);
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    Endpoint e;
    std::memcpy(e.address.data(), &sa.sin_addr, 4);
    e.port = ntohs(sa.sin_port);
    return e;
}

// Winsock keeps its last error per thread, so it must be read before another socket call replaces
// it.
int result(int rc) { return rc == 0 ? 0 : WSAGetLastError(); }

Socket open(int type, int protocol) {
    if (!started()) return none;
    SOCKET s = ::socket(AF_INET, type, protocol);
    // SOCKET is unsigned, so failure shows as INVALID_SOCKET and a test for a negative value would
    // never be true.
    if (s == INVALID_SOCKET) return none;
    // Keeps child processes from inheriting the handle and holding the port or connection open
    // after this process closes it.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Socket>(s);
}

} // namespace

bool parseIpv4(const std::string& text, Ipv4& out) {
    // Text may be parsed before any socket is open, so Winsock is started here as well. The
    // outcome of the start is not looked at; the parse result alone decides.
    started();
    return inet_pton(AF_INET, text.c_str(), out.data()) == 1;
}

std::string ipv4Text(const Ipv4& address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    std::memcpy(&a, address.data(), 4);
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

Socket openUdp() {
    Socket s = open(SOCK_DGRAM, IPPROTO_UDP);
    if (s != none) {
        // A datagram refused by the receiving port must not fail the next receive.
        BOOL off = FALSE;
        // WSAIoctl needs somewhere to put the byte count when no overlapped structure is given,
        // even though the count is of no use here.
        DWORD ignored = 0;
        WSAIoctl(native(s), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
    }
    return s;
}

Socket openTcp() { return open(SOCK_STREAM, IPPROTO_TCP); }

void close(Socket s) { closesocket(native(s)); }

int bind(Socket s, const Endpoint& local) {
    sockaddr_in sa = toSockaddr(local);
    return result(::bind(native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int connect(Socket s, const Endpoint& remote) {
    sockaddr_in sa = toSockaddr(remote);
    return result(::connect(native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int listen(Socket s, int backlog) { return result(::listen(native(s), backlog)); }

Socket accept(Socket s) {
    SOCKET c = ::accept(native(s), nullptr, nullptr);
    return c == INVALID_SOCKET ? none : static_cast<Socket>(c);
}

uint16_t boundPort(Socket s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(native(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool peer(Socket s, Endpoint& out) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getpeername(native(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    out = fromSockaddr(sa);
    return true;
}

int lastError() { return WSAGetLastError(); }

std::string errorText(int error) {
    char text[256] = {};
    // No arguments are passed for placeholders such as %1, so the system must be told to leave
    // them alone when it builds the text.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error), 0,
                   text, sizeof text, nullptr);
    // The buffer starts zeroed and stays empty when the system knows no text for the code; error
    // 12345 would then read "socket error 12345".
    return text[0] != '\0' ? text : "socket error " + std::to_string(error);
}

void setReuseAddress(Socket s) {
    BOOL one = TRUE;
    setsockopt(native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
}

void setSendBuffer(Socket s, int bytes) {
    setsockopt(native(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void setReceiveBuffer(Socket s, int bytes) {
    setsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void setMulticastInterface(Socket s, const Ipv4& local) {
    in_addr a{};
    std::memcpy(&a, local.data(), 4);
    setsockopt(native(s), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a);
}

void setMulticastLoop(Socket s, bool on) {
    DWORD loop = on ? 1 : 0;
    setsockopt(native(s), IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop), sizeof loop);
}

void setResetOnClose(Socket s) {
    // On with a time of zero: closesocket then resets a TCP connection at once and discards what
    // was not sent.
    linger l{1, 0};
    setsockopt(native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

int joinMulticast(Socket s, const Ipv4& group, const Ipv4& localInterface) {
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group.data(), 4);
    std::memcpy(&m.imr_interface, localInterface.data(), 4);
    return result(setsockopt(native(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m));
}

void shutdownSend(Socket s) { shutdown(native(s), SD_SEND); }

int waitReadable(Socket s, int ms) {
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    int n = WSAPoll(&p, 1, ms);
    // An error or hang-up counts as 1 as well; the receive that follows brings out the actual
    // cause.
    return n > 0 ? 1 : n == 0 ? 0 : -1;
}

long send(Socket s, const void* data, std::size_t length) {
    // Winsock takes lengths as int, so length must fit in one. SOCKET_ERROR is -1, which gives
    // callers the negative result they expect.
    return ::send(native(s), static_cast<const char*>(data), static_cast<int>(length), 0);
}

long receive(Socket s, void* data, std::size_t length) {
    return recv(native(s), static_cast<char*>(data), static_cast<int>(length), 0);
}

long sendTo(Socket s, const void* data, std::size_t length, const Endpoint& to) {
    sockaddr_in sa = toSockaddr(to);
    return sendto(native(s), static_cast<const char*>(data), static_cast<int>(length), 0,
                  reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

long receiveFrom(Socket s, void* data, std::size_t length, Endpoint* from) {
    sockaddr_in sa{};
    int len = sizeof sa;
    int n = recvfrom(native(s), static_cast<char*>(data), static_cast<int>(length), 0, reinterpret_cast<sockaddr*>(&sa),
                     &len);
    // Winsock fills the buffer and then reports an error when a datagram is too long. A 1500-byte
    // datagram read into 1000 bytes therefore returns 1000, and the sender's address is still
    // handed out below.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) n = static_cast<int>(length); // cut, as on POSIX
    if (n >= 0 && from != nullptr) *from = fromSockaddr(sa);
    return n;
}

// Stops at the first failure. If the fourth datagram fails, the result is 3 and the error itself
// is not passed on; only a failure of the very first gives -1. Unlike the POSIX version it sets no
// upper limit on a batch.
int sendBatch(Socket s, const std::vector<uint8_t>* datagrams, std::size_t count, const Endpoint& to) {
    int sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (sendTo(s, datagrams[i].data(), datagrams[i].size(), to) < 0) return sent == 0 ? -1 : sent;
        ++sent;
    }
    return sent;
}

bool isTransient(int error) { return error == WSAEINTR || error == WSAEWOULDBLOCK; }

// An interrupted send is repeated; any other failure ends the loop with false, by which time
// earlier bytes may already have gone out.
bool sendAll(Socket s, const uint8_t* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        long n = send(s, data + done, length - done);
        if (n < 0 && WSAGetLastError() == WSAEINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace vyo::sim::net::sock
