// Register reads per second through the library against the in-process
// simulated camera, over TCP and UDP control, next to the floor: a raw
// ping-pong of 64-byte messages on the same kind of loopback sockets with a
// trivial echo peer. Also the raw request against the simulator, which
// separates the simulator's share from the library's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "sim/netcam/netcam_sim.h"
#include "sim/netcam/sim_connect.h"
#include "vyo/vyo.h"

namespace {

// Each benchmark sets up a peer on a loopback port chosen by the kernel, then times one request
// and answer at a time, so its rate is the inverse of the round trip. The rates reach
// ratePerSecond through RateReporter while the benchmarks run, and main reads them afterwards to
// print one comparison line per transport.
const uint8_t loopbackIp[4] = {127, 0, 0, 1};
// Keyed by kind and transport, such as "library/udp". The benchmarks only enter a 0; RateReporter
// overwrites it once the run is reported.
std::map<std::string, double> ratePerSecond;

// Port 0 lets the kernel pick a free port at bind; portOf reads back which one it was.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

bool readAll(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    // TCP may deliver a message in pieces, so this loops until n bytes are there. A closed
    // connection (0) and an error (-1) both end it with false.
    while (got < n) {
        ssize_t k = recv(fd, p + got, n - got, 0);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// A register-read request for the serial number, built by hand (no library code).
std::vector<uint8_t> readRequest(bool udp, uint16_t replyPort) {
    std::vector<uint8_t> m(64, 0);
    m[0] = 0xA1, m[1] = 0xEC, m[2] = 3, m[3] = 3, m[7] = 1, m[11] = 2, m[13] = 0x0C;
    if (udp) {
        // Over UDP the request carries the address and port for the answer, high byte first: port
        // 50000 (0xC350) becomes 0xC3, 0x50.
        m[16] = 4;
        std::memcpy(&m[17], loopbackIp, 4);
        m[21] = static_cast<uint8_t>(replyPort >> 8);
        m[22] = static_cast<uint8_t>(replyPort);
    }
    // Covers bytes 2 to 61, so every field must be set before this; the first two bytes and the
    // checksum's own two are left out.
    uint16_t crc = vyo::sim::net::wire::crc16Xmodem(m.data() + 2, 60);
    m[62] = static_cast<uint8_t>(crc >> 8);
    m[63] = static_cast<uint8_t>(crc);
    return m;
}

// The peer of the floor: answers every 64-byte message with 66 bytes (a
// register-read answer's size) and nothing else.
class EchoPeer {
public:
    explicit EchoPeer(bool udp) : udp_(udp) {
        fd_ = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in sa = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (!udp) listen(fd_, 1);
        port_ = portOf(fd_);
        // Started last: the socket is already bound, and listening for TCP, so run() finds fd_
        // ready and a client can connect as soon as the constructor returns.
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPeer() {
        stop_ = true;
        // Joined before the close, so that run() never polls a descriptor that is already closed.
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        uint8_t buf[1500] = {};
        int conn = -1;
        while (!stop_) {
            // TCP serves one client at a time: the listening socket is polled only while there is
            // no connection.
            int fd = udp_ ? fd_ : (conn >= 0 ? conn : fd_);
            pollfd p{fd, POLLIN, 0};
            // The 20 ms timeout is what lets an idle loop notice stop_.
            if (poll(&p, 1, 20) <= 0) continue;
            if (udp_) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                if (recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) == 64)
                    sendto(fd_, buf, 66, 0, reinterpret_cast<sockaddr*>(&from), len);
            } else if (conn < 0) {
                conn = accept(fd_, nullptr, nullptr);
                // Without this, Nagle's algorithm may hold back a small write while earlier data
                // is unacknowledged, and the wait would count as round trip.
                int one = 1;
                setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            } else if (!readAll(conn, buf, 64) || send(conn, buf, 66, MSG_NOSIGNAL) != 66) {
                // The client has gone or the exchange failed; -1 sends the loop back to accepting.
                close(conn);
                conn = -1;
            }
        }
        if (conn >= 0) close(conn);
    }
    bool udp_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One request/answer loop of a raw client against a peer on port.
void rawPingPong(benchmark::State& state, bool udp, uint16_t port, const std::string& name) {
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in local = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in peer = loopback(port);
    // On a UDP socket this sends nothing: it fixes the destination for send and makes recv take
    // datagrams from this peer only.
    connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    int one = 1;
    if (!udp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Needs the bind above, since a UDP request names this socket's own port. Built once, so the
    // loop does not pay for the checksum.
    std::vector<uint8_t> request = readRequest(udp, portOf(fd));
    uint8_t answer[1500];
    for (auto _ : state) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // One UDP recv returns one whole datagram, so its size can be checked directly; TCP has to
        // collect the 66 bytes.
        bool ok = udp ? recv(fd, answer, sizeof answer, 0) == 66 : readAll(fd, answer, 66);
        if (!ok) {
            state.SkipWithError("no answer");
            break;
        }
    }
    close(fd);
    // Makes the library report items_per_second, the counter RateReporter looks up.
    state.SetItemsProcessed(state.iterations());
    ratePerSecond[name] = 0; // filled by the reporter below
}

void BM_FloorEchoPingPong(benchmark::State& state) {
    const bool udp = state.range(0) != 0;
    EchoPeer peer(udp);
    rawPingPong(state, udp, peer.port(), std::string("floor/") + (udp ? "udp" : "tcp"));
}

void BM_RawRequestToSimulator(benchmark::State& state) {
    const bool udp = state.range(0) != 0;
    vyo::sim::net::NetCamSim cam;
    cam.start();
    rawPingPong(state, udp, udp ? cam.udpControlPort() : cam.tcpControlPort(),
                std::string("raw-sim/") + (udp ? "udp" : "tcp"));
}

void BM_VYOreadRegister(benchmark::State& state) {
    const bool udp = state.range(0) != 0;
    vyo::sim::net::NetCamSim cam;
    cam.start();
    VYO_Config c;
    VYOinitConfig(&c);
    if (udp)
        vyo::sim::net::useUdpControl(c, cam.udpControlPort(), vyo::sim::net::loopbackAddress, vyo::sim::net::freeUdpPort());
    else
        vyo::sim::net::useTcpControl(c, cam.tcpControlPort());
    VYO_Handle h = nullptr;
    if (VYOopen(&c, &h) != VYO_StatusOk) {
        state.SkipWithError("VYOopen failed");
        return;
    }
    VYOsetKeepAliveMsgInterval(h, 0.0f); // only the measured traffic
    uint32_t value = 0;
    for (auto _ : state) {
        if (VYOreadRegister(h, 0x000C, &value, nullptr) != VYO_StatusOk) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    ratePerSecond[std::string("library/") + (udp ? "udp" : "tcp")] = 0;
    // Closed while cam still exists, as the simulator is destroyed only when the function returns.
    VYOclose(&h);
}

// Real time, because this thread spends much of a round trip waiting for the peer; its CPU time
// alone would give too high a rate. The argument name puts "udp:0" or "udp:1" into the benchmark's
// name, which RateReporter searches for.
BENCHMARK(BM_FloorEchoPingPong)->Arg(0)->Arg(1)->ArgName("udp")->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawRequestToSimulator)->Arg(0)->Arg(1)->ArgName("udp")->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_VYOreadRegister)->Arg(0)->Arg(1)->ArgName("udp")->MinTime(1.0)->UseRealTime();

// Keeps the rates so the closing lines can set them side by side.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: piped into a log they are noise.
    RateReporter() : ConsoleReporter(isatty(1) != 0 ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // For example, a name with "BM_FloorEchoPingPong" and "udp:1" is stored under
            // "floor/udp". Any name with neither "Floor" nor "RawRequest" counts as "library", so
            // a further benchmark needs its own case here.
            std::string n = r.benchmark_name();
            std::string kind = n.find("Floor") != std::string::npos      ? "floor"
                               : n.find("RawRequest") != std::string::npos ? "raw-sim"
                                                                           : "library";
            std::string transport = n.find("udp:1") != std::string::npos ? "udp" : "tcp";
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) ratePerSecond[kind + "/" + transport] = it->second;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* t : {"tcp", "udp"}) {
        // A key that was never stored reads as 0 here, as when a filter left that benchmark out.
        // Without a floor or library rate the line is skipped; without a raw rate its ratio prints
        // as 0.00. With 20000 reads/s against a floor of 50000/s, library/floor is 0.40.
        double floor = ratePerSecond[std::string("floor/") + t];
        double raw = ratePerSecond[std::string("raw-sim/") + t];
        double lib = ratePerSecond[std::string("library/") + t];
        if (floor > 0 && lib > 0)
            std::printf("%s: register reads %.0f/s, raw request to simulator %.0f/s, floor ping-pong %.0f/s; "
                        "library/floor %.2f, library/raw-sim %.2f\n",
                        t, lib, raw, floor, lib / floor, raw > 0 ? lib / raw : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
