// vyo: the command-line tool of the VYO libraries. Talks to real cameras and
// to the built-in simulators alike; loads libVyoNet or libVyoUsb at run time.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "commands.h"
#include "view.h"

using namespace vyotool;

namespace {

void addConnectionOptions(CLI::App& app, ConnectionOptions& o) {
    const char* g = "Connection (default: the built-in simulated camera)";
    app.add_option("--tcp", o.tcp, "Ethernet camera, TCP control at IP:PORT")->group(g);
    app.add_option("--udp-control", o.udpControl, "Ethernet camera, UDP control at IP:PORT")->group(g);
    app.add_option("--udp-local", o.udpLocal, "local IP:PORT for UDP control replies")->group(g);
    app.add_option("--data", o.data, "local IP:PORT (or 224.x group) where the camera's frame stream arrives")->group(g);
    app.add_flag("--usb", o.usb, "the Q410 USB camera (the system's libusb-0.1)")->group(g);
    app.add_option("--serial", o.serial, "open the camera with this serial number (0: any)")->group(g);
    app.add_option("--sim", o.sim, "use a built-in simulated camera")->check(CLI::IsMember({"net", "usb"}))->group(g);
    app.add_option("--sim-cameras", o.simCameras, "simulated USB cameras to attach")
        ->check(CLI::Range(1, 10))
        ->group(g);
    app.add_option("--calib", o.calib, "USB: calibration file")->check(CLI::ExistingFile)->group(g);
    app.add_option("--zfactors", o.zfactors, "USB: zFactors file")->check(CLI::ExistingFile)->group(g);
    app.add_option("--wiggling", o.wiggling, "USB: wiggling file")->check(CLI::ExistingFile)->group(g);
    app.add_option("--frame-mode", o.frameMode, "frame mode set when opening (Ethernet 1, 3, 4, 5, 7; USB 0-4, 6-8)")
        ->check(CLI::Range(0, 8))->group(g);
    app.add_flag("--filter", o.filter, "USB: distance filter on")->group(g);
    app.add_option("--filter-window", o.filterWindow, "USB: distance filter window")
        ->check(CLI::IsMember({3, 5, 7}))
        ->group(g);
    app.add_option("--verbosity", o.verbosity, "info events up to this level on stderr (0-15)")
        ->check(CLI::Range(0, 255))
        ->group(g);
    const char* l = "Libraries";
    app.add_option("--net-library", o.netLibrary, "path of libVyoNet (default: found by the loader)")->group(l);
    app.add_option("--usb-library", o.usbLibrary, "path of libVyoUsb")->group(l);
    app.add_option("--usb-sim-library", o.usbSimLibrary, "path of the simulated libusb-0.1")->group(l);
}

void addOutputOptions(CLI::App& app, OutputOptions& out) {
    app.add_flag("--png", out.png, "write distance.png (colour, scale in metres) and amplitude.png (grey)");
    app.add_flag("--ply", out.ply, "write points.ply (X/Y/Z point cloud, binary little-endian)");
    app.add_option("--out", out.dir, "directory for the files")->capture_default_str();
    app.add_option("--prefix", out.prefix, "text put before each file name");
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"vyo: drive time-of-flight cameras through libVyoNet and libVyoUsb.\n"
                 "Without --tcp, --udp-control or --usb the built-in simulated camera is used."};
    app.require_subcommand(1);
    app.fallthrough(); // connection options may also follow the subcommand
    // The same options everywhere: on Windows too, "/path" is a file name, not an option.
    app.allow_windows_style_options(false);
    ConnectionOptions conn;
    addConnectionOptions(app, conn);
    std::function<void()> action;

    // sim net
    SimNetOptions simNet;
    auto* sim = app.add_subcommand("sim", "run a simulated camera in the foreground");
    sim->require_subcommand(1);
    auto* simNetCmd = sim->add_subcommand("net", "the simulated Ethernet camera, until Ctrl-C");
    simNetCmd->add_option("--bind", simNet.bind, "address to listen on")->capture_default_str();
    simNetCmd->add_option("--tcp-port", simNet.tcpPort, "TCP control port (0: any free one)")
        ->check(CLI::Range(0, 65535));
    simNetCmd->add_option("--udp-port", simNet.udpPort, "UDP control port (0: any free one)")
        ->check(CLI::Range(0, 65535));
    simNetCmd->add_option("--data", simNet.data, "send the frame stream to IP:PORT");
    simNetCmd->add_option("--mode", simNet.mode, "frame mode to start in (1, 3, 4, 5, 7)")
        ->check(CLI::IsMember({0, 1, 3, 4, 5, 7}));
    simNetCmd->add_option("--fps", simNet.fps, "frames per second")->check(CLI::Range(0.1, 1000.0));
    simNetCmd->add_option("--serial", simNet.serial, "serial number");
    simNetCmd->add_option("--drop", simNet.drop, "share of datagrams to lose, to see what loss looks like")
        ->check(CLI::Range(0.0, 1.0));
    simNetCmd
        ->add_option("--link-rate", simNet.linkRate,
                     "bits per second of the camera's link, over which each frame's datagrams are spread (0: back to back)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                char* end = nullptr;
                const double r = std::strtod(v.c_str(), &end);
                const bool ok = end != v.c_str() && *end == '\0' && (r == 0 || (r >= 1e7 && r <= 1e11));
                return ok ? std::string() : "wants 0 or 1e7 to 1e11 bits per second";
            },
            "0 or 1e7 to 1e11"));
    simNetCmd->callback([&] { action = [&] { runSimNet(simNet); }; });

    app.add_subcommand("info", "library version, device information and settings")
        ->callback([&] { action = [&] { runInfo(conn); }; });
    app.add_subcommand("discover", "list the attached USB cameras")
        ->callback([&] { action = [&] { runDiscover(conn); }; });

    auto* reg = app.add_subcommand("reg", "read or write camera registers");
    reg->require_subcommand(1);
    std::string regAddress, regCount;
    std::vector<std::string> regValues;
    auto* regRead = reg->add_subcommand("read", "read COUNT registers from ADDR (decimal or 0x hex)");
    regRead->add_option("ADDR", regAddress, "first register")->required();
    regRead->add_option("COUNT", regCount, "number of registers (default 1)");
    regRead->callback([&] { action = [&] { runRegRead(conn, regAddress, regCount); }; });
    auto* regWrite = reg->add_subcommand("write", "write VALUE... to the registers from ADDR on");
    regWrite->add_option("ADDR", regAddress, "first register")->required();
    regWrite->add_option("VALUE", regValues, "values (decimal or 0x hex)")->required();
    regWrite->callback([&] { action = [&] { runRegWrite(conn, regAddress, regValues); }; });

    auto* set = app.add_subcommand("set", "change a camera setting");
    set->require_subcommand(1);
    std::string setValue;
    for (const char* name : {"mode", "integration-time", "frame-rate", "modulation-frequency", "global-offset"}) {
        const std::string setting = name;
        const char* help = setting == "mode"                   ? "frame mode (Ethernet 1, 3, 4, 5, 7; USB 0-4, 6-8)"
                           : setting == "integration-time"     ? "integration time (camera units)"
                           : setting == "frame-rate"           ? "frames per second"
                           : setting == "modulation-frequency" ? "modulation frequency in Hz (Ethernet)"
                                                               : "global distance offset";
        auto* c = set->add_subcommand(setting, help);
        c->add_option("VALUE", setValue, "the new value")->required();
        c->callback([&, setting] { action = [&, setting] { runSet(conn, setting, setValue); }; });
    }

    app.add_subcommand("save-config", "save the current settings in the camera's non-volatile memory")
        ->callback([&] { action = [&] { runSaveConfig(conn); }; });
    app.add_subcommand("restore-defaults", "restore the camera's factory settings (Ethernet)")
        ->callback([&] { action = [&] { runRestoreDefaults(conn); }; });

    double streamSeconds = 5;
    OutputOptions streamOut;
    auto* stream = app.add_subcommand("stream", "stream frames with a live status line");
    stream->add_option("--seconds", streamSeconds, "how long, in seconds (above 0)")->capture_default_str();
    addOutputOptions(*stream, streamOut);
    stream->callback([&] { action = [&] { runStream(conn, streamSeconds, streamOut); }; });

    int grabCount = 1;
    OutputOptions grabOut;
    auto* grab = app.add_subcommand("grab", "take frames and write them as pictures and point clouds");
    grab->add_option("-n", grabCount, "number of frames")->capture_default_str()->check(CLI::Range(1, 100000));
    addOutputOptions(*grab, grabOut);
    grab->callback([&] { action = [&] { runGrab(conn, grabCount, grabOut); }; });

    std::string recordFile;
    double recordSeconds = 5;
    auto* record = app.add_subcommand("record", "record frames into FILE (serialized frames back to back)");
    record->add_option("FILE", recordFile, "recording to write")->required();
    record->add_option("--seconds", recordSeconds, "how long, in seconds (above 0)")->capture_default_str();
    record->callback([&] { action = [&] { runRecord(conn, recordFile, recordSeconds); }; });

    std::string playFile;
    OutputOptions playOut;
    auto* play = app.add_subcommand("play", "play a recording back, without any camera");
    play->add_option("FILE", playFile, "recording to read")->required()->check(CLI::ExistingFile);
    addOutputOptions(*play, playOut);
    play->callback([&] { action = [&] { runPlay(conn, playFile, playOut); }; });

    ViewOptions viewOptions;
    auto* view = app.add_subcommand("view", "show the camera live in a web browser, until Ctrl-C");
    view->add_option("--port", viewOptions.port, "TCP port to serve on (0: any free one)")
        ->capture_default_str()->check(CLI::Range(0, 65535));
    view->add_option("--bind", viewOptions.bind, "address to serve on (any but a loopback address prints a warning)")
        ->capture_default_str();
    view->add_option("--out", viewOptions.out, "directory for the frames and recordings the page saves")
        ->capture_default_str();
    view->callback([&] { action = [&] { runView(conn, viewOptions); }; });

    std::string flashFile;
    int flashTarget = 1;
    uint32_t flashId = 0, flashAddress = 0;
    auto* flash = app.add_subcommand("flash", "write FILE into the camera's flash, with a progress bar");
    flash->add_option("FILE", flashFile, "image to write")->required()->check(CLI::ExistingFile);
    flash->add_option("--target", flashTarget, "flash target 0-7 (1: firmware)")->capture_default_str()
        ->check(CLI::Range(0, 7));
    flash->add_option("--flash-id", flashId, "Ethernet, target 2: flash 0 or 1")->check(CLI::Range(0, 1));
    flash->add_option("--address", flashAddress, "Ethernet, targets 2 and 5: flash address");
    flash->callback([&] { action = [&] { runFlash(conn, flashFile, flashTarget, flashId, flashAddress); }; });

    std::string firmwareFile;
    auto* firmware = app.add_subcommand("firmware", "write the firmware image FILE, with a progress bar");
    firmware->add_option("FILE", firmwareFile, "firmware image")->required()->check(CLI::ExistingFile);
    firmware->callback([&] { action = [&] { runFirmware(conn, firmwareFile); }; });

    app.footer("Every subcommand takes --help. Examples:\n"
               "  vyo stream --seconds 3                 built-in Ethernet camera\n"
               "  vyo --sim usb --frame-mode 6 --filter grab --png --ply\n"
               "  vyo view                               the built-in camera live in a browser\n"
               "  vyo --tcp 192.168.0.10:10001 --data 192.168.0.1:10002 grab --png");

    std::function<void(CLI::App*)> footers = [&](CLI::App* c) {
        for (CLI::App* sub : c->get_subcommands({})) {
            sub->footer("Connection options (--tcp, --udp-control, --data, --usb, --sim, --frame-mode, --verbosity, "
                        "...) go before or after the subcommand: see vyo --help.");
            footers(sub);
        }
    };
    footers(&app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints and succeeds; a bad argument is one line and status 2.
        if (e.get_exit_code() == 0) return app.exit(e);
        const std::vector<std::string> left = app.remaining();
        if (!left.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            std::fprintf(stderr, "vyo: unknown command '%s' (try --help)\n", left.front().c_str());
            return 2;
        }
        std::fprintf(stderr, "vyo: %s (try --help)\n", e.what());
        return 2;
    }
    try {
        if (action) action();
        return 0;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "vyo: %s\n", e.what());
        return 1;
    }
}
