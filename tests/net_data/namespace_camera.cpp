// The simulated camera of the network-namespace suite, run inside the
// camera's namespace (ip netns exec). It serves the control channel at once
// (and says "ready PID TCPPORT"), waits for "go" on a FIFO, sends frames 1
// to N at the given rate, then frames 60000 and 60001 with their datagrams
// interleaved (which makes the receiver give up any partial frame it still
// holds), prints how many datagrams it sent and runs until the FIFO's
// writer closes.
//
//   net_namespace_camera BIND TARGET PORT PAYLOAD FRAMES FPS FIFO
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "tests/support/camera_program.h"
#include "sim/netcam/frame_streamer.h"
#include "sim/netcam/netcam_sim.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s BIND TARGET PORT PAYLOAD FRAMES FPS FIFO\n", argv[0]);
        return 2;
    }
    return vyo::test::runCameraProgram([&] {
        vyo::sim::net::NetCamOptions options;
        options.bindAddress = argv[1];
        options.udpEnabled = false;
        options.dataTargetAddress = argv[2];
        options.dataTargetPort = static_cast<uint16_t>(std::stoul(argv[3]));
        vyo::sim::net::StreamOptions stream;
        stream.packetPayload = static_cast<uint32_t>(std::stoul(argv[4]));
        const unsigned frames = static_cast<unsigned>(std::stoul(argv[5]));
        const double fps = std::stod(argv[6]);

        vyo::sim::net::NetCamSim camera(options);
        camera.start();
        vyo::sim::net::FrameStreamer streamer(camera, stream);
        vyo::test::sayReady(std::to_string(camera.tcpControlPort()));

        vyo::test::StartFifo fifo(argv[7]);
        if (!fifo.go()) return 0; // the suite gave up before the stream

        const auto period = std::chrono::duration<double>(1.0 / fps);
        const auto start = std::chrono::steady_clock::now();
        for (unsigned n = 1; n <= frames; ++n) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      period * static_cast<double>(n - 1)));
            streamer.sendFrame(static_cast<uint16_t>(n));
        }
        const vyo::sim::net::FrameHeaderValues h = streamer.currentHeaderValues();
        const auto a = vyo::sim::net::splitIntoDatagrams(vyo::sim::net::encodeSceneFrame(stream.geometry, h, 60000), 60000,
                                                    stream.packetPayload, true);
        const auto b = vyo::sim::net::splitIntoDatagrams(vyo::sim::net::encodeSceneFrame(stream.geometry, h, 60001), 60001,
                                                    stream.packetPayload, true);
        streamer.sendDatagrams(vyo::test::interleaved(a, b));
        vyo::test::saySent(static_cast<unsigned long long>(streamer.datagramsSent()), frames + 2);
        fifo.waitForClose();
        camera.stop();
        return 0;
    });
}
