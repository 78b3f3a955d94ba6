// The sockets of the simulated camera (and of tests that play a camera or a
// stray sender): IPv4 only, thin over the system's. POSIX half in
// sim_socket_posix.cpp, Winsock half in sim_socket_windows.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyo::sim::net::sock {

using Socket = std::intptr_t; // an int on POSIX, a SOCKET on Windows
inline constexpr Socket none = -1;

using Ipv4 = std::array<uint8_t, 4>; // in wire order
inline constexpr Ipv4 loopback{127, 0, 0, 1};
inline constexpr Ipv4 anyAddress{0, 0, 0, 0};

struct Endpoint {
    Ipv4 address{};
    uint16_t port = 0;
};

bool parseIpv4(const std::string& text, Ipv4& out);
// For addresses the simulator was configured with: a bad one stops it.
inline Ipv4 requireIpv4(const std::string& text) {
    Ipv4 a{};
    if (!parseIpv4(text, a)) throw std::runtime_error("netcam sim: bad IPv4 address " + text);
    return a;
}
std::string ipv4Text(const Ipv4& address);

// none on failure (lastError tells why). Starts the socket library first
// where one has to be started.
Socket openUdp();
Socket openTcp();
void close(Socket s);

// 0 on success, else the error.
int bind(Socket s, const Endpoint& local);
int connect(Socket s, const Endpoint& remote);
int listen(Socket s, int backlog);
Socket accept(Socket s);
uint16_t boundPort(Socket s);
bool peer(Socket s, Endpoint& out);
int lastError();
std::string errorText(int error);

void setReuseAddress(Socket s);
void setSendBuffer(Socket s, int bytes);
void setReceiveBuffer(Socket s, int bytes);
void setMulticastInterface(Socket s, const Ipv4& local);
void setMulticastLoop(Socket s, bool on);
// Closing the socket afterwards resets the connection instead of ending it.
void setResetOnClose(Socket s);
// 0 on success, else the error (tests that check the host loops multicast back).
int joinMulticast(Socket s, const Ipv4& group, const Ipv4& localInterface);
void shutdownSend(Socket s);

// 1 readable, 0 time-out, -1 error.
int waitReadable(Socket s, int ms);

// Bytes moved, or -1. Sending never raises SIGPIPE.
long send(Socket s, const void* data, std::size_t length);
long receive(Socket s, void* data, std::size_t length);
long sendTo(Socket s, const void* data, std::size_t length, const Endpoint& to);
long receiveFrom(Socket s, void* data, std::size_t length, Endpoint* from);
// Sends datagrams[0..count) to one receiver, several per system call where
// the system has one; the number sent, or -1 when the first failed.
int sendBatch(Socket s, const std::vector<uint8_t>* datagrams, std::size_t count, const Endpoint& to);
// A failure that is worth another try (interrupted, would block).
bool isTransient(int error);
bool sendAll(Socket s, const uint8_t* data, std::size_t length);
// Whether a datagram from a socket bound to `local` (a loopback address)
// arrives from that address. Tests of foreign senders need it; wine binds
// such a socket to every address of the interface instead.
bool sendsFromBoundAddress(const Ipv4& local);

// Closes on destruction.
class Owned {
public:
    Owned() = default;
    explicit Owned(Socket s) : s_(s) {}
    ~Owned() { reset(); }
    Owned(Owned&& o) noexcept : s_(o.release()) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = o.release();
        }
        return *this;
    }
    Socket get() const { return s_; }
    Socket release() {
        Socket s = s_;
        s_ = none;
        return s;
    }
    void reset() {
        if (s_ != none) close(s_);
        s_ = none;
    }

private:
    Socket s_ = none;
};

} // namespace vyo::sim::net::sock
