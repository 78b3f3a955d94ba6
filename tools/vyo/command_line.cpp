/*
 * Describes the whole command line to CLI11 and ties each option to a field of one CommandLine.
 * Parsing does no camera work: the callback of the chosen subcommand only stores a closure in
 * cl.action, left for the caller to run. These closures hold cl by reference, so it must outlive
 * both the parse and the action. Validators refuse bad single values while parsing; what depends
 * on the kind of camera is left to the run functions. The commands for DDS exist only when
 * VYO_TOOL_HAVE_DDS is defined.
 */
#include "command_line.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace vyo::tool {

namespace {

// A whole number within [lo, hi], saying which of the two is wrong.
CLI::Validator wholeNumber(long long lo, long long hi) {
    // Made once and captured by value with the bounds: the option keeps the validator and runs it
    // after this function has returned.
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& text) -> std::string {
            long long v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // from_chars takes no leading blank, plus sign or 0x: in 0x10 it stops at the x, short
            // of the end, and the text is refused. A number too large for long long sets ec and is
            // refused here too, as not a whole number.
            if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
                return "'" + text + "' is not a whole number (" + range + ")";
            }
            if (v < lo || v > hi) return text + " is outside " + range;
            // An empty string is how a CLI11 validator accepts a value; any other text is the
            // error shown.
            return {};
        },
        "[" + range + "]");
}

// A number within [lo, hi]; NaN and infinities are not.
CLI::Validator number(double lo, double hi) {
    // %g writes at most 13 characters, as in -1.23457e-308, so both bounds fit. The validator
    // takes a std::string copy, since this array is gone by the time an option is checked.
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", lo, hi);
    return CLI::Validator(
        [lo, hi, r = std::string(range)](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || end != text.c_str() + text.size()) return "'" + text + "' is not a number (" + r + ")";
            // Written as a negation because NaN compares false with everything: v < lo || v > hi
            // would let it pass. Infinities and overflowing text such as 1e999 fall outside finite
            // bounds.
            if (!(v >= lo && v <= hi)) return text + " is outside " + r;
            return {};
        },
        "[" + std::string(range) + "]");
}

// These options belong to the program itself and not to a subcommand, so the commands all receive
// the same ConnectionOptions. The group name only sorts the help. Rules that involve several
// options at once are not checked here.
void addConnectionOptions(CLI::App& app, ConnectionOptions& o) {
    const char* g = "Connection (default: the built-in simulated camera)";
    app.add_option("--tcp", o.tcp, "Ethernet camera, TCP control at IP:PORT")->group(g);
    app.add_option("--udp-control", o.udpControl, "Ethernet camera, UDP control at IP:PORT")->group(g);
    app.add_option("--udp-local", o.udpLocal, "local IP:PORT for UDP control replies")->group(g);
    app.add_option("--data", o.data, "local IP:PORT (or 224.x group) where the camera's frame stream arrives")
        ->group(g);
    app.add_flag("--usb", o.usb, "the Q410 USB camera (the system's libusb-0.1)")->group(g);
    app.add_option("--serial", o.serial, "open the camera with this serial number (0: any)")
        ->check(wholeNumber(0, 4294967295LL))
        ->group(g);
    app.add_option("--sim", o.sim, "use a built-in simulated camera")->check(CLI::IsMember({"net", "usb"}))->group(g);
    app.add_option("--sim-cameras", o.simCameras, "simulated USB cameras to attach (with --sim usb, or discover)")
        ->check(wholeNumber(1, 10))
        ->group(g);
    app.add_flag("--no-invalid-pixels", o.noInvalidPixels,
                 "built-in simulated cameras: measure every pixel (no dark patch, no saturated reflector)")
        ->group(g);
    // ExistingFile looks at the disk during parsing, so a mistyped path is refused before any
    // camera is opened.
    app.add_option("--calib", o.calib, "USB: calibration file")->check(CLI::ExistingFile)->group(g);
    app.add_option("--zfactors", o.zfactors, "USB: zFactors file")->check(CLI::ExistingFile)->group(g);
    app.add_option("--wiggling", o.wiggling, "USB: wiggling file")->check(CLI::ExistingFile)->group(g);
    // The help lists the modes of each library, but the check only keeps the number within 31
    // bits: which camera is meant can depend on options that come later on the line.
    app.add_option("--frame-mode", o.frameMode,
                   "frame mode set when opening (Ethernet " + frameModesText(LibraryKind::net) + "; USB " +
                       frameModesText(LibraryKind::usb) + ")")
        ->check(wholeNumber(0, INT32_MAX))
        ->group(g);
    app.add_flag("--filter", o.filter, "USB: distance filter on")->group(g);
    app.add_option("--filter-window", o.filterWindow, "USB: distance filter window")
        ->check(CLI::IsMember({3, 5, 7}))
        ->group(g);
    app.add_option("--verbosity", o.verbosity, "info events up to this level on stderr (0-15)")
        ->check(wholeNumber(0, 15))
        ->group(g);
    const char* l = "Libraries";
    app.add_option("--net-library", o.netLibrary, "path of libVyoNet (default: found by the loader)")->group(l);
    app.add_option("--usb-library", o.usbLibrary, "path of libVyoUsb")->group(l);
    app.add_option("--usb-sim-library", o.usbSimLibrary, "path of the simulated libusb-0.1")->group(l);
}

// Called once for each command that writes frame files, with that command's own OutputOptions, so
// the same option names do not share values between commands.
void addOutputOptions(CLI::App& app, OutputOptions& out) {
    const char* g = "Files (none unless asked for)";
    app.add_flag("--png", out.png,
                 "distance.png (colour, scale bar in metres) and amplitude.png (grey), "
                 "the image enlarged to 640 pixels wide")
        ->group(g);
    app.add_flag("--png16", out.png16,
                 "distance16.png (16-bit grey, millimetres, 0: no measurement) and "
                 "amplitude16.png (16-bit grey, where the amplitudes fit)")
        ->group(g);
    app.add_flag("--npy", out.npy,
                 "every channel as NAME.npy (NumPy array, rows x columns, the frame's own "
                 "pixel type)")
        ->group(g);
    app.add_flag("--ply", out.ply, "points.ply (X/Y/Z in metres and amplitude, binary little-endian)")->group(g);
    app.add_flag("--pcd", out.pcd,
                 "points.pcd (x y z in metres and intensity, binary PCD, one point per pixel, "
                 "NaN where none)")
        ->group(g);
    // capture_default_str copies the field's present value into the help, so the default has to be
    // in the struct before this runs.
    app.add_option("--out", out.dir, "folder for the files (created if missing)")->capture_default_str()->group(g);
    app.add_option("--prefix", out.prefix, "text put before each file name (may name a subfolder: sub/x_)")->group(g);
    app.add_flag("--force", out.force,
                 "replace files that exist (without it an existing file is an error, before "
                 "any frame)")
        ->group(g);
}

// vyo sim net.
void addSimCommands(CLI::App& app, CommandLine& cl) {
    auto* sim = app.add_subcommand("sim", "run a simulated camera in the foreground");
    // sim alone is an error: exactly one simulator has to be named.
    sim->require_subcommand(1);
    auto* simNetCmd = sim->add_subcommand("net", "the simulated Ethernet camera, until Ctrl-C");
    // The same names as vyo-netcam-sim's options (the test compares the two).
    simNetCmd->add_option("--bind", cl.simNet.bind, "IPv4 address to listen on")->capture_default_str();
    simNetCmd->add_option("--tcp-port", cl.simNet.tcpPort, "TCP control port (0: any free one)")
        ->check(wholeNumber(0, 65535));
    simNetCmd->add_option("--udp-port", cl.simNet.udpPort, "UDP control port (0: any free one)")
        ->check(wholeNumber(0, 65535));
    simNetCmd->add_flag("--no-tcp", cl.simNet.noTcp, "leave out the TCP control channel");
    simNetCmd->add_flag("--no-udp", cl.simNet.noUdp, "leave out the UDP control channel");
    simNetCmd->add_option("--serial", cl.simNet.serial, "serial number")->check(wholeNumber(0, 4294967295LL));
    // No wholeNumber check here: it would refuse the 0x form the help promises.
    simNetCmd->add_option("--device-type", cl.simNet.deviceType, "device type code (decimal or 0x hex)");
    // Version 1.2.3 is 1 x 2048 + 2 x 64 + 3 = 2179; the three fields reach 31, 31 and 63.
    simNetCmd->add_option("--firmware", cl.simNet.firmware,
                          "firmware version register (bits 15-11 major, 10-6 minor, 5-0 build)");
    simNetCmd->add_option("--data,--data-target", cl.simNet.data,
                          "send the frame stream to IP:PORT (default: a free port on 127.0.0.1)");
    // Checked against a list and not a range, since 2 and 6 are not among the modes.
    simNetCmd->add_option("--mode", cl.simNet.mode, "frame mode to start in (1, 3, 4, 5, 7)")
        ->check(CLI::IsMember({1, 3, 4, 5, 7}));
    simNetCmd->add_option("--fps", cl.simNet.fps, "frames per second (default: the frame-rate register, 25)")
        ->check(number(0.1, 1000.0));
    simNetCmd->add_option("--size", cl.simNet.size, "image resolution WxH, 160x120 to 640x480 (160x120)");
    simNetCmd->add_option("--packet", cl.simNet.packet, "payload bytes per datagram (1472)")
        ->check(wholeNumber(1, 32736));
    simNetCmd->add_flag("--no-crc", cl.simNet.noCrc, "send datagrams with the CRC skip flag");
    simNetCmd->add_flag("--no-invalid-pixels", cl.simNet.noInvalidPixels,
                        "measure every pixel (no dark patch, no saturated reflector)");
    simNetCmd->add_option("--drop", cl.simNet.drop, "share of datagrams to lose, 0 to 1, to see what loss does")
        ->check(number(0.0, 1.0));
    simNetCmd
        ->add_option(
            "--link-rate", cl.simNet.linkRate,
            "bits per second of the camera's link, over which each frame's datagrams are spread (0: back to back)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                // number() does not fit: 0 is allowed but what lies between it and 1e7 is not, so
                // 5e6 is refused and 1e9 accepted. The test of end against the start rejects text
                // without a number, *end rejects trailing characters as in 1e9x, and NaN fails
                // each comparison.
                char* end = nullptr;
                const double r = std::strtod(v.c_str(), &end);
                const bool ok = end != v.c_str() && *end == '\0' && (r == 0 || (r >= 1e7 && r <= 1e11));
                return ok ? std::string() : "wants 0 or 1e7 to 1e11 bits per second";
            },
            "0 or 1e7 to 1e11"));
    simNetCmd->add_flag("--until-stdin-closes", cl.simNet.untilStdinCloses,
                        "also stop when standard input ends (a pipe from the program that started this one, closed "
                        "or gone with it)");
    // The outer function runs during parsing and the inner one later. Because the inner one reads
    // cl through a reference, it sees the final values, including options given after the
    // subcommand's name.
    simNetCmd->callback([&cl] { cl.action = [&cl] { runSimNet(cl.conn, cl.simNet); }; });
}

// info, discover, reg, set, save-config, restore-defaults.
void addCameraCommands(CLI::App& app, CommandLine& cl) {
    app.add_subcommand("info", "library version, device information and settings")->callback([&cl] {
        cl.action = [&cl] { runInfo(cl.conn); };
    });
    app.add_subcommand("discover", "list the attached USB cameras")->callback([&cl] {
        cl.action = [&cl] { runDiscover(cl.conn); };
    });

    auto* reg = app.add_subcommand("reg", "read or write camera registers");
    // With exactly one of read and write allowed, the two can share regAddress.
    reg->require_subcommand(1);
    auto* regRead = reg->add_subcommand("read", "read COUNT registers from ADDR (decimal or 0x hex)");
    regRead->add_option("ADDR", cl.regAddress, "first register")->required();
    // Left empty when not given; runRegRead turns the empty text into 1.
    regRead->add_option("COUNT", cl.regCount, "number of registers (default 1)");
    regRead->callback([&cl] { cl.action = [&cl] { runRegRead(cl.conn, cl.regAddress, cl.regCount); }; });
    auto* regWrite = reg->add_subcommand("write", "write VALUE... to the registers from ADDR on");
    regWrite->add_option("ADDR", cl.regAddress, "first register")->required();
    // Takes one or more arguments: after address 0x10, the values 1 and 2 go to registers 0x10 and
    // 0x11.
    regWrite->add_option("VALUE", cl.regValues, "values (decimal or 0x hex)")->required();
    regWrite->callback([&cl] { cl.action = [&cl] { runRegWrite(cl.conn, cl.regAddress, cl.regValues); }; });

    auto* set = app.add_subcommand("set", "change a camera setting");
    set->require_subcommand(1);
    // runSet compares these names as text and refuses one it does not know, so both places change
    // together.
    for (const char* name : {"mode", "integration-time", "frame-rate", "modulation-frequency", "global-offset"}) {
        // A copy for each pass: the closures below take it by value, because this variable is gone
        // before they run.
        const std::string setting = name;
        const std::string modes = "frame mode (Ethernet " + frameModesText(LibraryKind::net) + "; USB " +
                                  frameModesText(LibraryKind::usb) + ")";
        // The last case takes every name not tested above it, so a new setting without a test of
        // its own would be described as the global offset.
        const std::string help = setting == "mode"                   ? modes
                                 : setting == "integration-time"     ? "integration time (camera units)"
                                 : setting == "frame-rate"           ? "frames per second"
                                 : setting == "modulation-frequency" ? "modulation frequency in Hz (Ethernet)"
                                                                     : "global distance offset";
        auto* c = set->add_subcommand(setting, help);
        // The settings share setValue, since only one of them can be given. It is not checked here
        // because runSet parses it as a whole number or a decimal, depending on the setting.
        c->add_option("VALUE", cl.setValue, "the new value")->required();
        c->callback([&cl, setting] { cl.action = [&cl, setting] { runSet(cl.conn, setting, cl.setValue); }; });
    }

    app.add_subcommand("save-config", "save the current settings in the camera's non-volatile memory")->callback([&cl] {
        cl.action = [&cl] { runSaveConfig(cl.conn); };
    });
    // The Ethernet rule is enforced in runRestoreDefaults, where all the options are known.
    app.add_subcommand("restore-defaults", "restore the camera's factory settings (Ethernet)")->callback([&cl] {
        cl.action = [&cl] { runRestoreDefaults(cl.conn); };
    });
}

// stream, grab, record, play.
void addFrameCommands(CLI::App& app, CommandLine& cl) {
    auto* stream = app.add_subcommand(
        "stream", "stream frames with a live status line; the files asked for are written for the last frame");
    stream->add_option("--seconds", cl.streamSeconds, "how long, in seconds (above 0)")->capture_default_str();
    stream
        ->add_option("--timeout", cl.streamTimeout,
                     "seconds without a frame after which the stream counts as ended: the command then fails")
        ->capture_default_str();
    addOutputOptions(*stream, cl.streamOut);
    stream->callback(
        [&cl] { cl.action = [&cl] { runStream(cl.conn, cl.streamSeconds, cl.streamTimeout, cl.streamOut); }; });

    auto* grab = app.add_subcommand("grab", "take frames and write the files asked for (with -n above 1 named "
                                            "distance-0000.png, distance-0001.png, ...)");
    grab->add_option("-n", cl.grabCount, "number of frames")->capture_default_str()->check(wholeNumber(1, 100000));
    addOutputOptions(*grab, cl.grabOut);
    grab->callback([&cl] { cl.action = [&cl] { runGrab(cl.conn, cl.grabCount, cl.grabOut); }; });

    auto* record = app.add_subcommand("record", "record frames into FILE (serialized frames back to back)");
    // No ExistingFile check, unlike play's FILE: this one is written and may not exist yet.
    record->add_option("FILE", cl.recordFile, "recording to write")->required();
    record->add_option("--seconds", cl.recordSeconds, "how long, in seconds (above 0)")->capture_default_str();
    // A flag of its own, because record takes none of the output options that bring --force to
    // other commands.
    record->add_flag("--force", cl.recordForce, "replace FILE if it exists");
    record->callback(
        [&cl] { cl.action = [&cl] { runRecord(cl.conn, cl.recordFile, cl.recordSeconds, cl.recordForce); }; });

    auto* play = app.add_subcommand("play", "play a recording back, without any camera; files are named "
                                            "distance-0000.png and so on by frame number");
    play->add_option("FILE", cl.playFile, "recording to read")->required()->check(CLI::ExistingFile);
    addOutputOptions(*play, cl.playOut);
    play->add_option("--frames", cl.playFrames, "write files for frames A to B only (A:B, A:, :B or N; from 0)");
    play->callback([&cl] { cl.action = [&cl] { runPlay(cl.conn, cl.playFile, cl.playOut, cl.playFrames); }; });
}

void addViewCommand(CLI::App& app, CommandLine& cl) {
    auto* view = app.add_subcommand("view", "show the camera live in a web browser, until Ctrl-C");
    view->add_option("--port", cl.viewOptions.port, "TCP port to serve on (0: any free one)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    view->add_option("--bind", cl.viewOptions.bind, "address to serve on (any but a loopback address prints a warning)")
        ->capture_default_str();
    view->add_option("--out", cl.viewOptions.out, "directory for the frames and recordings the page saves")
        ->capture_default_str();
#if defined(VYO_TOOL_HAVE_DDS)
    view->add_option("--dds", cl.viewOptions.dds,
                     "show the camera published under this ROS namespace (vyo publish, any host), read-only");
    view->add_option("--domain", cl.viewOptions.domain, "with --dds: DDS domain (default: ROS_DOMAIN_ID, else 0)")
        ->check(wholeNumber(0, 232));
#endif
    auto* viewPlay = view->add_option("--play", cl.viewOptions.play,
                                      "show this recording instead of a camera, with pause, step and a slider")
                         ->check(CLI::ExistingFile);
#if defined(VYO_TOOL_HAVE_DDS)
    // excludes finds the option by its name and throws when there is none, so --dds has to be
    // added above, under the same condition as this line. The rule works both ways: giving the two
    // together is an error in either order.
    viewPlay->excludes("--dds");
#else
    (void)viewPlay;
#endif
    view->callback([&cl] { cl.action = [&cl] { runView(cl.conn, cl.viewOptions); }; });
}

#if defined(VYO_TOOL_HAVE_DDS)
// publish, subscribe.
void addDdsCommands(CLI::App& app, CommandLine& cl) {
    auto* publish = app.add_subcommand("publish", "publish every camera opened over DDS as ROS 2 topics, until Ctrl-C");
    // The lambda serves only during this call; the options bind to the fields of d, which lie in
    // cl and outlast it. Each command passes its own DdsOptions.
    auto addDdsOptions = [&](CLI::App& c, DdsOptions& d) {
        c.add_option("--namespace", d.rosNamespace,
                     "ROS namespace of the topics (publish with several cameras: NAMESPACE/sn<serial> each)")
            ->capture_default_str();
        // 232 is the highest DDS domain whose default ports fit 16 bits: they start at 7400 + 250
        // x domain, which is 65400 for 232 but 65650 for 233.
        c.add_option("--domain", d.domain, "DDS domain (default: ROS_DOMAIN_ID, else 0)")->check(wholeNumber(0, 232));
        c.add_option("--seconds", d.seconds, "stop after this many seconds (0: at Ctrl-C)")->capture_default_str();
    };
    addDdsOptions(*publish, cl.publishOptions.dds);
    publish->add_option("--frame-id", cl.publishOptions.frameId, "frame_id of every header")->capture_default_str();
    publish->add_flag("--reliable", cl.publishOptions.reliable,
                      "reliable (ROS 2's default profile: readers keep their last 10; a writer keeps every sample "
                      "not yet acknowledged, up to 6 a topic, and counts the frames it refuses; default: the "
                      "sensor-data profile, best effort, keep last 5)");
    publish->add_option("--topics", cl.publishOptions.topics, "the topics to publish, comma-separated")
        ->capture_default_str();
    publish->add_option("--play", cl.publishOptions.play, "publish the frames of this recording in a loop, no camera")
        ->check(CLI::ExistingFile);
    publish->add_option("--fps", cl.publishOptions.fps, "with --play: frames per second")
        ->capture_default_str()
        ->check(number(0.1, 1000.0));
    publish->callback([&cl] { cl.action = [&cl] { runPublish(cl.conn, cl.publishOptions); }; });

    auto* subscribe = app.add_subcommand(
        "subscribe", "read the topics of one namespace (vyo publish, here or on another host), until Ctrl-C; the "
                     "files asked for are written for the last frame");
    addDdsOptions(*subscribe, cl.subscribeOptions.dds);
    subscribe->add_flag("--reliable", cl.subscribeOptions.reliable,
                        "a reliable reader (matches only --reliable publishers; default: best effort, matches both)");
    addOutputOptions(*subscribe, cl.subscribeOptions.output);
    subscribe->callback([&cl] { cl.action = [&cl] { runSubscribe(cl.conn, cl.subscribeOptions); }; });
}

#endif

// flash, firmware.
void addFlashCommands(CLI::App& app, CommandLine& cl) {
    auto* flash = app.add_subcommand("flash", "write FILE into the camera's flash, with a progress bar");
    flash->add_option("FILE", cl.flashFile, "image to write")->required()->check(CLI::ExistingFile);
    flash->add_option("--target", cl.flashTarget, "flash target 0-7 (1: firmware)")
        ->capture_default_str()
        ->check(wholeNumber(0, 7));
    flash->add_option("--flash-id", cl.flashId, "Ethernet, target 2: flash 0 or 1")->check(wholeNumber(0, 1));
    flash->add_option("--address", cl.flashAddress, "Ethernet, targets 2 and 5: flash address");
    flash->callback([&cl, flash] {
        // Given or not matters: an option the target does not use is refused.
        std::optional<uint32_t> id, address;
        // cl.flashId holds some number in either case, so the parser is asked how often the option
        // was given. get_option throws on an unknown name: these strings must match the ones added
        // above.
        if (flash->get_option("--flash-id")->count() > 0) id = cl.flashId;
        if (flash->get_option("--address")->count() > 0) address = cl.flashAddress;
        // id and address are captured by value: they are locals of the callback, which has
        // returned when the action runs.
        cl.action = [&cl, id, address] { runFlash(cl.conn, cl.flashFile, cl.flashTarget, id, address); };
    });

    auto* firmware = app.add_subcommand("firmware", "write the firmware image FILE, with a progress bar");
    firmware->add_option("FILE", cl.firmwareFile, "firmware image")->required()->check(CLI::ExistingFile);
    firmware->callback([&cl] { cl.action = [&cl] { runFirmware(cl.conn, cl.firmwareFile); }; });
}

// The help's footers say where the connection options apply.
void addFooters(CLI::App& app) {
    app.footer("Every subcommand takes --help. Exit status: 0 done, 1 the camera or a file failed, 2 the command line\n"
               "is wrong (found before any camera is contacted). Examples:\n"
               "  vyo stream --seconds 3                 built-in Ethernet camera\n"
               "  vyo --sim usb --frame-mode 6 --filter grab --png --ply\n"
               "  vyo view                               the built-in camera live in a browser\n"
               "  vyo --tcp 192.168.0.10:10001 --data 192.168.0.1:10002 grab --png --npy");
    // A std::function because the lambda calls itself by name; it captures that name by reference,
    // which holds as it is used only inside this function.
    std::function<void(CLI::App*)> footers = [&](CLI::App* c) {
        // The empty filter returns every subcommand registered; without an argument CLI11 returns
        // just those parsed, none at this point.
        for (CLI::App* sub : c->get_subcommands({})) {
            // The test against &app limits this to the top-level play.
            if (c == &app && sub->get_name() == "play") {
                sub->footer("play uses no camera: of the connection options only --net-library applies.");
                continue;
            }
            // The first half matches sim under the program, the second the commands below it: the
            // recursive call arrives with c as sim and gives net the same text.
            if ((c == &app && sub->get_name() == "sim") || c->get_name() == "sim") {
                sub->footer("Runs the camera only: the connection options of other commands do not apply here.");
                footers(sub);
                continue;
            }
            // Groups such as reg get this text, and so do their children read and write through
            // the recursion.
            sub->footer("Connection options (--tcp, --udp-control, --data, --usb, --sim, --frame-mode, --verbosity, "
                        "...) go before or after the subcommand: see vyo --help.");
            footers(sub);
        }
    };
    footers(&app);
}

} // namespace

// The order of the calls is the order of the commands in the help. It can run only once for an
// app, as CLI11 throws when an option name is added twice.
void describeCommandLine(CLI::App& app, CommandLine& cl) {
    addConnectionOptions(app, cl.conn);
    addSimCommands(app, cl);
    addCameraCommands(app, cl);
    addFrameCommands(app, cl);
    addViewCommand(app, cl);
#if defined(VYO_TOOL_HAVE_DDS)
    addDdsCommands(app, cl);
#endif
    addFlashCommands(app, cl);
    // Last, because it walks the subcommands present: one added after this would get no footer.
    addFooters(app);
}

} // namespace vyo::tool
