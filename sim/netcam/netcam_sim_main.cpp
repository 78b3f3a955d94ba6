// vyo-netcam-sim: a simulated Ethernet camera that runs until SIGINT or SIGTERM.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <memory>
#include <thread>

#include "flash_handler.h"
#include "frame_streamer.h"
#include "netcam_sim.h"
#include "support/os_process.h"

namespace {

// Runs one simulated camera as a command-line program. main() turns the arguments into camera and
// stream options, starts the camera, attaches the flash handler and, when a data target is set and
// streaming is on, a frame streamer, then polls a stop flag every 50 ms. The interrupt and stdin
// callbacks only set that flag; main() itself does the shutdown, streamer before camera. Bad
// arguments and a failed start arrive as exceptions in one handler, which prints the message and
// the usage text and returns 2.
void usage() {
    // The same option names as `vyo sim net`, which runs this camera too.
    std::printf("usage: vyo-netcam-sim [options]\n"
                "  --bind ADDR          IPv4 address to listen on (127.0.0.1)\n"
                "  --tcp-port N         TCP control port (0: any free port)\n"
                "  --udp-port N         UDP control port (0: any free port)\n"
                "  --no-tcp | --no-udp  leave out a control channel\n"
                "  --serial N           serial number (decimal or 0x...)\n"
                "  --device-type N      device type code\n"
                "  --firmware N         firmware version register (bits 15-11 major, 10-6 minor, 5-0 build)\n"
                "  --data IP:PORT       where frames are sent (a 224.x address: multicast);\n"
                "                       --data-target is the same option\n"
                "  --mode M             frame mode to start in (1, 3, 4, 5, 7)\n"
                "  --fps F              frames per second once a data target is set (default: the\n"
                "                       frame-rate register, 25 until VYOsetFrameRate; 0: no stream)\n"
                "  --size WxH           image resolution, 160x120 to 640x480 (160x120)\n"
                "  --packet N           payload bytes per datagram (1472)\n"
                "  --no-crc             send datagrams with the CRC skip flag\n"
                "  --no-invalid-pixels  measure every pixel (no dark patch, no saturated reflector)\n"
                "  --link-rate BITS     bits per second of the camera's link; each frame's datagrams\n"
                "                       are spread over their time on it (1e9; 0: back to back)\n"
                "  --drop SHARE         share of datagrams to lose, 0 to 1, to see what loss does\n"
                "  --until-stdin-closes also stop when standard input ends (a pipe from the program\n"
                "                       that started this one, closed or gone with it)\n");
}

// A number that must fit its field: a port of 70000 is refused, not taken as 4464.
unsigned long number(const char* text, unsigned long max = 0xFFFFFFFFul) {
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an ERANGE left from earlier would
    // make a good number fail.
    errno = 0;
    // Base 0 reads 0x10 as 16 and, because of the leading zero, 010 as 8.
    unsigned long v = std::strtoul(text, &end, 0);
    // Refuses empty text (end == text), trailing characters as in 80x, and a leading minus, which
    // strtoul would accept and wrap round to a huge value.
    if (end == text || *end != '\0' || *text == '-' || errno == ERANGE)
        throw std::runtime_error(std::string("not a number: ") + text);
    if (v > max) throw std::runtime_error(std::string("too large: ") + text);
    return v;
}

double fraction(const char* text, const std::string& what) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Written as a negated range so that nan, which strtod accepts and which fails both
    // comparisons, is refused too.
    if (end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) throw std::runtime_error(what + " wants 0 to 1");
    return v;
}

} // namespace

int main(int argc, char** argv) {
    vyo::sim::net::NetCamOptions options;
    vyo::sim::net::StreamOptions stream;
    bool streaming = true;
    bool allValid = false; // applied after the loop: --size sets the whole geometry
    // 0 means --mode was not given, and the mode register then keeps the value it has after
    // start().
    int frameMode = 0;
    double drop = 0;
    bool untilStdinCloses = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Takes the next argument by advancing i, so the loop steps past it. An option may
            // call it just once: a second call would swallow the argument after the value.
            auto value = [&]() -> const char* {
                if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
                return argv[++i];
            };
            if (a == "--bind") options.bindAddress = value();
            else if (a == "--tcp-port") options.tcpControlPort = static_cast<uint16_t>(number(value(), 0xFFFF));
            else if (a == "--udp-port") options.udpControlPort = static_cast<uint16_t>(number(value(), 0xFFFF));
            else if (a == "--no-tcp") options.tcpEnabled = false;
            else if (a == "--no-udp") options.udpEnabled = false;
            else if (a == "--serial") options.serialNumber = static_cast<uint32_t>(number(value()));
            else if (a == "--device-type") options.deviceType = static_cast<uint16_t>(number(value(), 0xFFFF));
            else if (a == "--firmware") options.firmwareVersion = static_cast<uint16_t>(number(value(), 0xFFFF));
            else if (a == "--data" || a == "--data-target") {
                std::string t = value();
                // Splits at the last colon. With nothing after it, number() gets an empty text and
                // throws.
                auto colon = t.rfind(':');
                if (colon == std::string::npos) throw std::runtime_error(a + " wants IP:PORT");
                options.dataTargetAddress = t.substr(0, colon);
                options.dataTargetPort = static_cast<uint16_t>(number(t.substr(colon + 1).c_str(), 0xFFFF));
            } else if (a == "--fps") {
                const char* text = value();
                char* end = nullptr;
                stream.framesPerSecond = std::strtod(text, &end);
                if (end == text || *end != '\0' || !(stream.framesPerSecond >= 0 && stream.framesPerSecond <= 1000))
                    throw std::runtime_error("--fps wants 0 to 1000");
                // A rate of 0 turns the streamer off; a later --fps above 0 turns it on again,
                // since the last one wins.
                streaming = stream.framesPerSecond > 0;
            } else if (a == "--size") {
                unsigned w = 0, h = 0;
                // The limits are checked on the full unsigned values, before the casts to 16 bits
                // could cut them down.
                if (std::sscanf(value(), "%ux%u", &w, &h) != 2 || w < 160 || h < 120 || w > 640 || h > 480)
                    throw std::runtime_error("--size wants WxH between 160x120 and 640x480");
                // The second pair is half of the first in each direction: 320x240 for 640x480.
                stream.geometry = {static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(w / 2),
                                   static_cast<uint16_t>(h / 2)};
            } else if (a == "--no-invalid-pixels") {
                allValid = true;
            } else if (a == "--packet") {
                stream.packetPayload = static_cast<uint32_t>(number(value()));
                if (stream.packetPayload == 0 || stream.packetPayload > 32736)
                    throw std::runtime_error("--packet wants 1 to 32736");
            } else if (a == "--link-rate") {
                const char* text = value();
                char* end = nullptr;
                const double r = std::strtod(text, &end);
                // 0 is accepted beside the range because it selects sending back to back; nan
                // fails every comparison and is refused.
                if (end == text || *end != '\0' || !(r == 0 || (r >= 1e7 && r <= 1e11)))
                    throw std::runtime_error("--link-rate wants 0 or 1e7 to 1e11 bits per second");
                stream.linkBitsPerSecond = r;
            } else if (a == "--mode") {
                frameMode = static_cast<int>(number(value(), 7));
                // number() has already refused values above 7; this leaves out 2, 6 and also 0,
                // which stays free to mean that no mode was given.
                if (frameMode != 1 && frameMode != 3 && frameMode != 4 && frameMode != 5 && frameMode != 7)
                    throw std::runtime_error("--mode wants 1, 3, 4, 5 or 7");
            } else if (a == "--drop") {
                drop = fraction(value(), a);
            } else if (a == "--no-crc") {
                stream.crc = false;
            } else if (a == "--until-stdin-closes") {
                untilStdinCloses = true;
            } else if (a == "--help" || a == "-h") {
                usage();
                return 0;
            } else {
                throw std::runtime_error("unknown option " + a);
            }
        }
        stream.geometry.invalidPixels = !allValid;
        // Static, so the captureless lambdas can use it and a callback that comes late still finds
        // it alive.
        static std::atomic<bool> stopRequested{false};
        vyo::os::onInterrupt([] { stopRequested.store(true); });
        if (untilStdinCloses) vyo::os::onStdinClosed([] { stopRequested.store(true); });

        // Declared before the flash handler and the streamer, which are built on it, so that both
        // are destroyed first, also when an exception leaves the block.
        vyo::sim::net::NetCamSim cam(options);
        cam.start();
        if (frameMode != 0) {
            // Written before the streamer is created, so the chosen mode is already in the
            // register when streaming starts.
            cam.registers().set(
                vyo::sim::net::reg::mode,
                vyo::sim::net::modeRegisterForFrameMode(cam.registers().get(vyo::sim::net::reg::mode), frameMode));
        }
        vyo::sim::net::FlashHandler flash(cam);
        std::unique_ptr<vyo::sim::net::FrameStreamer> streamer;
        if (options.dataTargetPort != 0 && streaming) {
            streamer = std::make_unique<vyo::sim::net::FrameStreamer>(cam, stream);
            // Set before start(), so that the loss is in place from the first datagram.
            if (drop > 0) streamer->setFaults({.dropShare = drop});
            streamer->start();
        }
        std::printf("vyo-netcam-sim: serial %u, device type 0x%04X, firmware 0x%04X on %s\n", options.serialNumber,
                    options.deviceType, options.firmwareVersion, options.bindAddress.c_str());
        // The port is asked of the camera because the option may hold 0, which stands for any free
        // port.
        if (options.tcpEnabled) std::printf("TCP control port %u\n", cam.tcpControlPort());
        if (options.udpEnabled) std::printf("UDP control port %u\n", cam.udpControlPort());
        // --fps 0 creates no streamer, so a rate of 0 beside a streamer is the untouched default,
        // which follows the frame-rate register.
        if (streamer && stream.framesPerSecond > 0)
            std::printf("frames %ux%u at %.1f fps to %s:%u\n", stream.geometry.width, stream.geometry.height,
                        stream.framesPerSecond, options.dataTargetAddress.c_str(), options.dataTargetPort);
        else if (streamer)
            std::printf("frames %ux%u at the frame-rate register's rate to %s:%u\n", stream.geometry.width,
                        stream.geometry.height, options.dataTargetAddress.c_str(), options.dataTargetPort);
        // Output to a pipe is usually fully buffered; without the flush, a parent program waiting
        // for the port numbers could see nothing until exit.
        std::fflush(stdout);
        while (!stopRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (streamer) streamer->stop();
        cam.stop();
        std::printf("vyo-netcam-sim: stopped\n");
        return 0;
    } catch (const std::exception& e) {
        // The objects of the try block are already destroyed here, so a camera that had started
        // was stopped by its destructor before the message appears.
        std::fprintf(stderr, "vyo-netcam-sim: %s\n", e.what());
        usage();
        return 2;
    }
}
