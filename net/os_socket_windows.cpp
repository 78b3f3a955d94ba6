#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>

#include <cstring>
#include <mutex>
#include <new>

#include "os_socket.h"

namespace vyo::net::os {

namespace {

thread_local int lastError = 0;

// Not in every SDK's mswsock.h.
constexpr DWORD sioUdpNetReset = _WSAIOW(IOC_VENDOR, 15);

SOCKET native(SocketHandle s) { return static_cast<SOCKET>(toNative(s)); }

int result(int rc) {
    if (rc == 0) return 0;
    lastError = WSAGetLastError();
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
    WSAPOLLFD p{native(s), events, 0};
    const INT timeout = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<INT>(ms);
    const int n = WSAPoll(&p, 1, timeout);
    if (n > 0) return (p.revents & POLLNVAL) ? Readiness::failed : Readiness::ready;
    if (n == 0) return Readiness::timeout;
    lastError = WSAGetLastError();
    return Readiness::failed;
}

long moved(int n) {
    if (n == SOCKET_ERROR) {
        lastError = WSAGetLastError();
        return -1;
    }
    return n;
}

int clampLength(std::size_t length) { return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length); }

// Not inherited by processes the application starts. Asked for at creation:
// SetHandleInformation on a SOCKET can fail under layered providers. The
// flag needs Windows 7 SP1; without it the socket is made as before.
SocketHandle open(int type, int protocol) {
    SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) {
        lastError = WSAGetLastError();
        return noSocket;
    }
    return fromNative(static_cast<std::intptr_t>(s));
}

// True when the last receive failed only because the datagram was larger
// than the buffer: Winsock then fills the buffer and reports WSAEMSGSIZE.
bool truncated(int n) { return n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE; }

} // namespace

int lastSocketError() { return lastError; }
bool isTimeoutError(int e) { return e == WSAEWOULDBLOCK || e == WSAETIMEDOUT || e == WSAEINTR; }
bool isInProgressError(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool isMessageTooLong(int e) { return e == WSAEMSGSIZE; }
bool isConnectionRefused(int e) { return e == WSAECONNREFUSED; }

SocketHandle openUdpSocket() {
    SocketHandle s = open(SOCK_DGRAM, IPPROTO_UDP);
    if (s != noSocket) {
        // Without these an ICMP "port unreachable" (or "TTL expired") for an
        // earlier send fails the next receive with WSAECONNRESET (or
        // WSAENETRESET), which POSIX never does.
        for (DWORD code : {DWORD{SIO_UDP_CONNRESET}, DWORD{sioUdpNetReset}}) {
            BOOL off = FALSE;
            DWORD ignored = 0;
            WSAIoctl(native(s), code, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
        }
    }
    return s;
}

SocketHandle openTcpSocket() { return open(SOCK_STREAM, IPPROTO_TCP); }

int closeSocket(SocketHandle s) { return result(closesocket(native(s))); }

int shutdownSocket(SocketHandle s) {
    int rc = shutdown(native(s), SD_BOTH);
    if (rc != 0 && WSAGetLastError() == WSAENOTCONN) return 0;
    return result(rc);
}

// Without SO_EXCLUSIVEADDRUSE any later socket that sets SO_REUSEADDR, of
// any process, may bind the same port (Windows shares it then, whatever the
// first socket asked for).
int setPortUse(SocketHandle s, PortUse use) {
    BOOL one = TRUE;
    const int option = use == PortUse::exclusive ? SO_EXCLUSIVEADDRUSE : SO_REUSEADDR;
    return result(setsockopt(native(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&one), sizeof one));
}

// Winsock takes the receive time-out as a DWORD of milliseconds.
int setReceiveTimeout(SocketHandle s, uint32_t ms) {
    DWORD timeout = ms;
    return result(
        setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout));
}

int setReceiveBuffer(SocketHandle s, int bytes) {
    return result(setsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes));
}

int setNonBlocking(SocketHandle s) {
    u_long on = 1;
    return result(ioctlsocket(native(s), FIONBIO, &on));
}

int bindIpv4(SocketHandle s, const Ipv4* address, uint16_t port) {
    sockaddr_in sa = toSockaddr(address, port);
    return result(bind(native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int joinMulticastGroup(SocketHandle s, const Ipv4& group, const Ipv4& interfaceAddress) {
    sockaddr_in bound{};
    int boundLength = sizeof bound;
    if (getsockname(native(s), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) return result(-1);
    if (bound.sin_port == 0) { // not bound (Windows refuses the join; wine would not)
        lastError = WSAEINVAL;
        return WSAEINVAL;
    }
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group.data(), 4);
    std::memcpy(&m.imr_interface, interfaceAddress.data(), 4);
    return result(setsockopt(native(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m));
}

int connectIpv4(SocketHandle s, const Ipv4& address, uint16_t port) {
    sockaddr_in sa = toSockaddr(&address, port);
    return result(connect(native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int pendingError(SocketHandle s) {
    int error = 0;
    int len = sizeof error;
    if (getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) return result(-1);
    return error;
}

Readiness waitReadable(SocketHandle s, uint32_t ms) { return waitFor(s, POLLRDNORM, ms); }
Readiness waitWritable(SocketHandle s, uint32_t ms) { return waitFor(s, POLLWRNORM, ms); }

// Not WSAPoll: before Windows 10 2004 it never reports a connect that
// failed, which would then wait out the whole time-out. select puts a failed
// connect in the except set.
Readiness waitConnected(SocketHandle s, uint32_t ms) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native(s), &writable);
    FD_SET(native(s), &failed);
    timeval timeout{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    const int n = select(0, nullptr, &writable, &failed, &timeout);
    if (n > 0) return Readiness::ready;
    if (n == 0) return Readiness::timeout;
    lastError = WSAGetLastError();
    return Readiness::failed;
}

// Winsock raises no SIGPIPE. A send that must not block is one whose
// socket has room, which the callers wait for (waitWritable) when told to.
long sendBytes(SocketHandle s, const uint8_t* data, std::size_t length) {
    return moved(send(native(s), reinterpret_cast<const char*>(data), clampLength(length), 0));
}

long sendTo(SocketHandle s, const uint8_t* data, std::size_t length, const Ipv4& address, uint16_t port) {
    sockaddr_in sa = toSockaddr(&address, port);
    return moved(sendto(native(s), reinterpret_cast<const char*>(data), clampLength(length), 0,
                        reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

long receiveBytes(SocketHandle s, uint8_t* data, std::size_t length) {
    return moved(recv(native(s), reinterpret_cast<char*>(data), clampLength(length), 0));
}

long receiveFrom(SocketHandle s, uint8_t* data, std::size_t length, Ipv4* from, uint16_t* fromPort) {
    sockaddr_in sa{};
    int len = sizeof sa;
    int n = recvfrom(native(s), reinterpret_cast<char*>(data), clampLength(length), 0, reinterpret_cast<sockaddr*>(&sa),
                     &len);
    if (truncated(n)) n = clampLength(length); // cut to length, as POSIX does
    if (n >= 0) {
        if (from != nullptr) std::memcpy(from->data(), &sa.sin_addr, 4);
        if (fromPort != nullptr) *fromPort = ntohs(sa.sin_port);
    }
    return moved(n);
}

void discardPending(SocketHandle s, bool datagram) {
    char sink[2048];
    for (int i = 0; i < 1024; ++i) { // bounded: a flooding peer cannot hold the caller here
        u_long queued = 0;
        if (ioctlsocket(native(s), FIONREAD, &queued) != 0 || (queued == 0 && !datagram)) return;
        if (queued == 0) {
            // An empty datagram shows as 0 bytes queued too: look without waiting.
            WSAPOLLFD p{native(s), POLLRDNORM, 0};
            if (WSAPoll(&p, 1, 0) <= 0) return;
        }
        int n = recv(native(s), sink, sizeof sink, 0);
        if (n == SOCKET_ERROR && !truncated(n)) return;
        if (n == 0 && !datagram) return;
    }
}

int localIpv4Addresses(std::vector<Ipv4>& out) {
    out.clear();
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
        if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
        const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        const ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) continue; // size now holds what is needed
        if (rc == ERROR_NO_DATA) return 0;
        if (rc != NO_ERROR) return static_cast<int>(rc);
        for (auto* a = list; a != nullptr; a = a->Next) {
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa == nullptr || sa->sa_family != AF_INET) continue;
                Ipv4 ip{};
                std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                out.push_back(ip);
            }
        }
        return 0;
    }
    return ERROR_BUFFER_OVERFLOW;
}

// Winsock counts its starts: each start needs its stop. The calls are made
// one at a time: wine's count is not safe against concurrent starts and
// stops (each handle's monitor thread makes one of each), and a lost count
// ended the socket library for the whole process (WSANOTINITIALISED).
std::mutex& socketLibraryMutex() {
    static std::mutex m;
    return m;
}

int socketLibraryStart() {
    std::lock_guard lock(socketLibraryMutex());
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void socketLibraryStop() {
    std::lock_guard lock(socketLibraryMutex());
    WSACleanup();
}

// Windows has no call that takes several datagrams at once, and a readiness
// check before each further receive would double the calls (each a round
// trip to the server under wine). So the socket is switched to non-blocking
// once and drained until it reports WSAEWOULDBLOCK; only an empty socket is
// waited on, up to its receive time-out. One datagram per call lets the
// buffers grow as the data thread's single buffer does: from 2048 bytes,
// doubled after a datagram that did not fit (lost alone; the batch ends
// with it).
struct DatagramBatch::Headers {
    SocketHandle nonBlocking = noSocket; // the socket switched to non-blocking
    DWORD waitMs = 500;                  // its receive time-out
    HANDLE pauseTimer = nullptr;         // made once, for every pause
    bool pauseTimerTried = false;
};

namespace {
constexpr uint32_t firstDatagramBufferSize = 2048;

// Switches a socket not seen before to non-blocking and reads its receive
// time-out. A socket that still blocked (a new one under a reused value)
// shows as a WSAETIMEDOUT receive, after which it is switched again.
bool prepare(SOCKET sock, SocketHandle s, SocketHandle& nonBlocking, DWORD& waitMs) {
    if (nonBlocking == s) return true;
    DWORD timeout = 0;
    int length = sizeof timeout;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &length) == 0 && timeout != 0)
        waitMs = timeout;
    u_long on = 1;
    if (ioctlsocket(sock, FIONBIO, &on) != 0) {
        lastError = WSAGetLastError();
        return false;
    }
    nonBlocking = s;
    return true;
}
} // namespace

DatagramBatch::DatagramBatch(uint32_t largest)
    : size_(largest < firstDatagramBufferSize ? largest : firstDatagramBufferSize), largest_(largest) {}

DatagramBatch::~DatagramBatch() {
    if (headers_ && headers_->pauseTimer != nullptr) CloseHandle(headers_->pauseTimer);
}

bool DatagramBatch::allocate() {
    if (!headers_) headers_.reset(new (std::nothrow) Headers);
    if (!headers_) return false;
    if (grow_) {
        storage_.reset();
        size_ = size_ > largest_ / 2 ? largest_ : size_ * 2;
        grow_ = false;
    }
    storage_.reset(new (std::nothrow) uint8_t[std::size_t{size_} * datagramBatchCapacity]);
    return storage_ != nullptr;
}

int DatagramBatch::receive(SocketHandle s) {
    const SOCKET sock = native(s);
    Headers& h = *headers_;
    if (!prepare(sock, s, h.nonBlocking, h.waitMs)) return -1;
    int taken = 0;
    bool waited = false;
    while (taken < static_cast<int>(datagramBatchCapacity)) {
        sockaddr_in from{};
        int fromLength = sizeof from;
        char* buffer = reinterpret_cast<char*>(storage_.get()) + std::size_t(taken) * size_;
        int n = recvfrom(sock, buffer, static_cast<int>(size_), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        const bool cut = truncated(n);
        if (cut) {
            n = static_cast<int>(size_) + 1; // larger than the buffer; its real length is unknown here
        } else if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAETIMEDOUT) h.nonBlocking = noSocket; // it blocked: switch it next time
            if (taken > 0) break; // report the ones taken; an error shows again on the next call
            if (error == WSAEWOULDBLOCK && !waited) {
                // Empty: wait for the first datagram, as a blocking receive would.
                WSAPOLLFD p{sock, POLLRDNORM, 0};
                const int ready = WSAPoll(&p, 1, static_cast<INT>(h.waitMs > 0x7FFFFFFFu ? 0x7FFFFFFF : h.waitMs));
                if (ready < 0) {
                    lastError = WSAGetLastError();
                    return -1;
                }
                waited = true;
                if (ready > 0) continue;
                lastError = WSAETIMEDOUT;
                return -1;
            }
            lastError = error;
            return -1;
        }
        lengths_[taken] = static_cast<uint32_t>(n);
        senders_[taken] = fromLength >= static_cast<int>(sizeof(sockaddr_in)) && from.sin_family == AF_INET
                              ? from.sin_addr.s_addr
                              : 0;
        ++taken;
        if (cut && size_ < largest_) {
            grow_ = true;
            break;
        }
    }
    return taken;
}

// One high-resolution timer for every pause of this batch's thread: set and
// waited on, two calls, instead of made and closed each time.
void DatagramBatch::pause(uint32_t us) {
    if (us >= 1000 || !headers_) {
        Sleep(us / 1000);
        return;
    }
    Headers& h = *headers_;
    if (!h.pauseTimerTried) {
        // Before Windows 10 1803 there is none; a plain timer would wait a
        // whole scheduler tick, so the pause then only yields.
        h.pauseTimer = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002 /* CREATE_WAITABLE_TIMER_HIGH_RESOLUTION */,
                                              TIMER_ALL_ACCESS);
        h.pauseTimerTried = true;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(us) * 10; // relative, in 100 ns units
    if (h.pauseTimer != nullptr && SetWaitableTimer(h.pauseTimer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(h.pauseTimer, INFINITE);
        return;
    }
    Sleep(0);
}

} // namespace vyo::net::os
