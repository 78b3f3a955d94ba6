// `vyo sim net`: a simulated Ethernet camera for other programs to use.
#include "command_support.h"

namespace vyo::tool {

// Fills NetSimSettings from the options, starts the camera by constructing NetSimHost, prints a
// line for connecting to it and then blocks until interrupted is set. All options are parsed
// before the camera starts; leaving the function destroys sim, which stops the stream and the
// camera.
void runSimNet(const ConnectionOptions& conn, const SimNetOptions& so) {
    checkConnectionOptions(conn, OptionUse::simulator, false);
    NetSimSettings s;
    s.bindAddress = so.bind;
    s.tcpPort = so.tcpPort;
    s.udpPort = so.udpPort;
    s.tcpEnabled = !so.noTcp;
    s.udpEnabled = !so.noUdp;
    if (so.noTcp && so.noUdp) throw ArgumentError("--no-tcp and --no-udp leave the camera without a control channel");
    // The parsed value is dropped: the call is there to check the address, and ":1" only completes
    // the host:port form.
    parseHostPort(so.bind + ":1", "--bind");
    if (!so.deviceType.empty()) s.deviceType = parseU16(so.deviceType, "--device-type");
    if (!so.firmware.empty()) s.firmwareVersion = parseU16(so.firmware, "--firmware");
    if (!so.size.empty()) {
        const auto x = so.size.find('x');
        // Without an 'x' both sizes become 0 and fail the range test below, so "640" is refused
        // while "320x240" gives 320 and 240. That range also keeps the narrowing casts lossless.
        const uint32_t w = x == std::string::npos ? 0 : parseU32(so.size.substr(0, x), "--size");
        const uint32_t h = x == std::string::npos ? 0 : parseU32(so.size.substr(x + 1), "--size");
        if (w < 160 || h < 120 || w > 640 || h > 480) {
            throw ArgumentError("--size wants WxH between 160x120 and 640x480, got '" + so.size + "'");
        }
        s.width = static_cast<uint16_t>(w);
        s.height = static_cast<uint16_t>(h);
    }
    s.packetPayload = so.packet;
    s.crc = !so.noCrc;
    s.invalidPixels = !so.noInvalidPixels;
    // Without --data the stream goes to a free port here, so the line
    // printed below works as it stands.
    const std::string data = so.data.empty() ? "127.0.0.1:" + std::to_string(freeLoopbackUdpPort()) : so.data;
    const HostPort hp = parseHostPort(data, "--data");
    s.dataAddress = data.substr(0, data.rfind(':'));
    s.dataPort = hp.port;
    s.frameMode = so.mode;
    s.fps = so.fps;
    s.serialNumber = so.serial;
    s.dropShare = so.drop;
    s.linkBitsPerSecond = so.linkRate;
    catchInterrupts();
    if (so.untilStdinCloses) stopWhenStdinCloses();
    NetSimHost sim(s);
    auto port = [](bool on, uint16_t p) { return on ? std::to_string(p) : std::string("off"); };
    // The ports are read back from sim, since a requested port of 0 means an ephemeral one.
    std::printf("simulated Ethernet camera on %s: TCP control port %s, UDP control port %s%s\n", so.bind.c_str(),
                port(!so.noTcp, sim.tcpPort()).c_str(), port(!so.noUdp, sim.udpPort()).c_str(),
                sim.streamDescription().c_str());
    // A camera listening on every address is reached here through loopback.
    const std::string host = so.bind == "0.0.0.0" ? "127.0.0.1" : so.bind;
    // TCP is named whenever it is on; UDP control also needs a local port for the replies.
    const std::string control = so.noTcp ? "--udp-control " + host + ":" + std::to_string(sim.udpPort()) +
                                               " --udp-local 127.0.0.1:" + std::to_string(freeLoopbackUdpPort())
                                         : "--tcp " + host + ":" + std::to_string(sim.tcpPort());
    std::printf("connect with: vyo %s --data %s stream\n", control.c_str(), data.c_str());
    std::printf("Ctrl-C stops the camera\n");
    // The loop below prints nothing, so without this flush a program reading through a pipe could
    // wait for these lines until the camera stops.
    std::fflush(stdout);
    while (!interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace vyo::tool
