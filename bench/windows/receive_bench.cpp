// The data stream's receive path under wine, where every socket call is a
// round trip to the wine server: an open VyoNet handle against a plain
// blocking recvfrom loop, taking turns on the same stream (sent by a native
// camera simulator from outside wine), the whole process on one CPU.
// Figures: datagrams/s taken and frames/s complete.
//
//   net_data_wine_receive_bench <port> [seconds of each turn, 5] [turns, 3] [cpu, 0]
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "vyo/vyo.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rates {
    double datagrams = 0; // per second
    double frames = 0;    // complete, per second
};

uint32_t be(const char* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
    return v;
}

// Frames whose payload bytes all arrived, told from the packet headers.
class CompleteFrames {
public:
    void add(const char* d, int n) {
        if (n < 32) return;
        const uint16_t counter = static_cast<uint16_t>(be(d + 2, 2));
        const uint32_t payload = be(d + 6, 2);
        const uint32_t frameSize = be(d + 8, 4);
        uint32_t& bytes = bytes_[counter];
        bytes += payload;
        if (bytes == frameSize) ++complete;
        while (bytes_.size() > 8) bytes_.erase(bytes_.begin()); // keeps only recent frames
    }
    uint64_t complete = 0;

private:
    std::map<uint16_t, uint32_t> bytes_;
};

Rates plainLoop(uint16_t port, double seconds) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int buffer = 1500000;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
    DWORD timeout = 100;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::fprintf(stderr, "bind failed: %d\n", WSAGetLastError());
        std::exit(1);
    }
    std::vector<char> d(65536);
    CompleteFrames frames;
    uint64_t datagrams = 0;
    // The first datagram starts the clock, as the handle's first counted one does.
    while (recv(s, d.data(), static_cast<int>(d.size()), 0) < 0) {}
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n = recvfrom(s, d.data(), static_cast<int>(d.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        ++datagrams;
        frames.add(d.data(), n);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    closesocket(s);
    return {datagrams / elapsed, frames.complete / elapsed};
}

Rates library(uint16_t port, double seconds) {
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    VYO_Config c;
    VYOinitConfig(&c);
    c.udpDataIpAddr = loopback;
    c.udpDataIpAddrLen = 4;
    c.udpDataPort = port;
    c.frameQueueLength = 0; // frames counted, then released
    VYO_Handle h = nullptr;
    if (VYOopen(&c, &h) != VYO_StatusOk) {
        std::fprintf(stderr, "VYOopen failed\n");
        std::exit(1);
    }
    VYO_StreamStatistics st{};
    st.structSize = sizeof st;
    while (VYOgetStreamStatistics(h, &st) == VYO_StatusOk && st.datagramsReceived == 0) Sleep(1);
    VYOresetStreamStatistics(h);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    VYOgetStreamStatistics(h, &st);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    VYOclose(&h);
    return {st.datagramsReceived / elapsed, st.framesDelivered / elapsed};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [seconds] [turns] [cpu]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const int turns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int cpu = argc > 4 ? std::atoi(argv[4]) : 0;
    if (!SetProcessAffinityMask(GetCurrentProcess(), DWORD_PTR{1} << cpu))
        std::fprintf(stderr, "could not pin to CPU %d (%lu)\n", cpu, GetLastError());
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    std::vector<double> plainD, plainF, libD, libF;
    for (int t = 0; t < turns; ++t) {
        const Rates p = plainLoop(port, seconds);
        const Rates l = library(port, seconds);
        std::printf("turn %d: plain %.0f datagrams/s %.1f frames/s | VyoNet %.0f datagrams/s %.1f frames/s\n", t + 1,
                    p.datagrams, p.frames, l.datagrams, l.frames);
        std::fflush(stdout);
        plainD.push_back(p.datagrams);
        plainF.push_back(p.frames);
        libD.push_back(l.datagrams);
        libF.push_back(l.frames);
    }
    const double pd = median(plainD), pf = median(plainF), ld = median(libD), lf = median(libF);
    std::printf("wine receive, one CPU: plain recvfrom %.0f datagrams/s %.1f frames/s complete, VyoNet %.0f datagrams/s "
                "%.1f frames/s, VyoNet/plain datagrams %.2f frames %.2f\n",
                pd, pf, ld, lf, pd > 0 ? ld / pd : 0.0, pf > 0 ? lf / pf : 0.0);
    WSACleanup();
    return 0;
}
