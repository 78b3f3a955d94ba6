// The simulated camera of the fault suite, run inside the camera's network
// namespace (ip netns exec). It serves TCP and UDP control on fixed ports at
// once (so that a restarted camera is found where the first one was) and
// holds known values in a block of registers; then it waits for "go" on a
// FIFO, sends a burst of numbered probe datagrams (their order on arrival
// shows whether the wire reorders), frames 1 to N at the given rate, and
// frames 60000 and 60001 with their datagrams interleaved (which makes the
// receiver give up any partial frame it still holds). It prints how many
// datagrams and frames it sent and runs until the FIFO's writer closes.
//
// The run number goes into byte 20 of every data datagram (a byte the
// receiver does not read), so a filter can pick one run's datagrams. Runs
// differ in content: odd runs film the scene at 160x120, even runs at
// 120x160, which has the same frame size, so a frame completed with another
// run's datagrams is told from both runs' frames.
//
// Its data datagrams carry no UDP checksum: bit errors on the wire then reach
// the receiver, which must catch them with the stream's own CRC.
//
//   net_fault_camera BIND TARGET DATAPORT TCPPORT UDPPORT RUN FRAMES FPS PAYLOAD FIFO
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/camera_program.h"
#include "fault_camera.h"
#include "sim/netcam/frame_streamer.h"
#include "sim/netcam/netcam_sim.h"

namespace {

using namespace vyo::test::faultcam;

class DataSender {
public:
    DataSender(const std::string& bind, const std::string& target, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket() failed");
        const int one = 1;
        if (setsockopt(fd_, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one) != 0)
            throw std::runtime_error("cannot switch the UDP checksum off");
        const int buffer = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, bind.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind the data socket to " + bind);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        if (inet_pton(AF_INET, target.c_str(), &to_.sin_addr) != 1) throw std::runtime_error("bad target " + target);
    }
    ~DataSender() { close(fd_); }
    DataSender(const DataSender&) = delete;
    DataSender& operator=(const DataSender&) = delete;

    void send(const std::vector<uint8_t>& d, uint16_t port = 0) {
        sockaddr_in to = to_;
        if (port != 0) to.sin_port = htons(port);
        // A full send buffer is waited out, never a reason to lose a datagram
        // here: what the wire loses must be the wire's doing.
        while (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) throw std::runtime_error("sendto() failed");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ++sent_;
    }
    // In small groups, as a camera's interface spreads a frame over the time
    // it takes on its link.
    void sendPaced(const std::vector<std::vector<uint8_t>>& datagrams) {
        for (size_t i = 0; i < datagrams.size(); ++i) {
            if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
            send(datagrams[i]);
        }
    }
    unsigned long long sent() const { return sent_; }

private:
    int fd_ = -1;
    sockaddr_in to_{};
    unsigned long long sent_ = 0;
};

// The run number in byte 20 of a datagram, its CRC made again.
void markRun(std::vector<uint8_t>& d, unsigned run) {
    d[20] = static_cast<uint8_t>(run);
    std::memset(&d[12], 0, 4);
    const uint32_t crc = vyo::sim::net::wire::crc32Ieee(d.data(), d.size());
    for (int b = 0; b < 4; ++b) d[12 + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
}

std::vector<std::vector<uint8_t>> runDatagrams(unsigned run, uint16_t counter, uint32_t payload) {
    auto datagrams = vyo::sim::net::splitIntoDatagrams(
        vyo::sim::net::encodeSceneFrame(geometryOfRun(run), vyo::sim::net::FrameHeaderValues{}, counter), counter, payload, true);
    for (auto& d : datagrams) markRun(d, run);
    return datagrams;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::fprintf(stderr, "usage: %s BIND TARGET DATAPORT TCPPORT UDPPORT RUN FRAMES FPS PAYLOAD FIFO\n", argv[0]);
        return 2;
    }
    return vyo::test::runCameraProgram([&] {
        const std::string bind = argv[1], target = argv[2];
        const auto dataPort = static_cast<uint16_t>(std::stoul(argv[3]));
        const unsigned run = static_cast<unsigned>(std::stoul(argv[6]));
        const unsigned frames = static_cast<unsigned>(std::stoul(argv[7]));
        const double fps = std::stod(argv[8]);
        const auto payload = static_cast<uint32_t>(std::stoul(argv[9]));

        vyo::sim::net::NetCamOptions options;
        options.bindAddress = bind;
        options.tcpControlPort = static_cast<uint16_t>(std::stoul(argv[4]));
        options.udpControlPort = static_cast<uint16_t>(std::stoul(argv[5]));
        vyo::sim::net::NetCamSim camera(options);
        for (uint16_t a = firstRegister; a < firstRegister + registerCount; ++a)
            camera.registers().set(a, registerValue(a));
        camera.start();
        DataSender data(bind, target, dataPort);
        vyo::test::sayReady("");

        vyo::test::StartFifo fifo(argv[10]);
        if (!fifo.go()) return 0; // the suite gave up before the stream

        for (uint32_t n = 0; n < probeCount; ++n) {
            const std::vector<uint8_t> probe{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            data.send(probe, static_cast<uint16_t>(dataPort + 1));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        const unsigned long long probes = data.sent();

        // The receiver's packet slots grow by doubling, and a growth loses the
        // frames in flight: a stray packet with index 64 grows them up front
        // (the frames have 117 packets of 1400 bytes), so that no frame is lost to it.
        {
            auto stray = vyo::sim::net::splitIntoDatagrams(std::vector<uint8_t>(8, 0), flushCounter - 1, 8, true).front();
            stray[5] = 64;
            markRun(stray, run);
            data.send(stray);
        }

        // A camera that was held up (frozen) goes on at its rate from then:
        // it does not send the frames it missed in one burst.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / fps));
        // A frame period between the stray packet, the frames and the last
        // pair, so that a wire that reorders within a period never mixes them.
        auto next = std::chrono::steady_clock::now() + period;
        for (unsigned n = 1; n <= frames; ++n) {
            std::this_thread::sleep_until(next);
            // A frame's datagrams leave in small groups, as a camera's interface
            // spreads them over the time they take on its link.
            data.sendPaced(runDatagrams(run, static_cast<uint16_t>(n), payload));
            next = std::max(next + period, std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_until(next);
        const auto a = runDatagrams(run, flushCounter, payload);
        const auto b = runDatagrams(run, flushCounter + 1, payload);
        data.sendPaced(vyo::test::interleaved(a, b));
        vyo::test::saySent(data.sent() - probes, frames + 2);
        fifo.waitForClose();
        camera.stop();
        return 0;
    });
}
