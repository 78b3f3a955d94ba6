/*
 * Decides from the parsed options alone which camera library a command will use, and rejects
 * options that this choice leaves without effect. Two views of the command line are read together:
 * the value fields say which camera is named, while the set of given names tells a typed option
 * from a default. checkConnectionOptions first settles the commands that open nothing, then
 * conflicts between cameras, and then calls libraryFor, whose answer selects the remaining checks.
 * The first failing check throws, so the user sees one problem at a time.
 */
#include "connection_options.h"

#include <initializer_list>

#include "tool_support.h"

namespace vyo::tool {

bool namesNetCamera(const ConnectionOptions& o) { return !o.tcp.empty() || !o.udpControl.empty(); }

// A camera named by the options beats the default: --sim net gives the network library even when
// defaultToUsb is true.
LibraryKind libraryFor(const ConnectionOptions& o, bool defaultToUsb) {
    if (o.usb || o.sim == "usb") return LibraryKind::usb;
    if (namesNetCamera(o) || o.sim == "net") return LibraryKind::net;
    return defaultToUsb ? LibraryKind::usb : LibraryKind::net;
}

namespace {

// The first of `names` that was given, or an empty string.
std::string firstGiven(const ConnectionOptions& o, std::initializer_list<const char*> names) {
    // The order of this list, not the order typed, decides which name ends up in the error
    // message.
    for (const char* n : names)
        if (o.given.count(n) != 0) return n;
    return {};
}

const std::initializer_list<const char*> usbOnly = {"--calib",  "--zfactors",      "--wiggling",
                                                    "--filter", "--filter-window", "--usb-library"};
const std::initializer_list<const char*> netOnly = {"--tcp", "--udp-control", "--udp-local", "--data"};

} // namespace

void checkConnectionOptions(const ConnectionOptions& o, OptionUse use, bool defaultToUsb) {
    if (use == OptionUse::simulator || use == OptionUse::recording) {
        // Nothing is opened: every connection option would be ignored.
        for (const std::string& name : o.given) {
            // Playback runs on the network library, so its path is the one name let through here.
            if (use == OptionUse::recording && name == "--net-library") continue;
            throw ArgumentError(use == OptionUse::simulator
                                    ? name + " is an option of the camera connection, not of `sim net` (its own "
                                             "options, such as --data, follow `sim net`)"
                                    : name + " is not used: play reads the recording without a camera");
        }
        return;
    }
    if (std::string n = firstGiven(o, {"--tcp", "--udp-control", "--sim"}); o.usb && !n.empty()) {
        throw ArgumentError("--usb names the USB camera: it cannot be combined with " + n);
    }
    if (std::string n = firstGiven(o, {"--tcp", "--udp-control"}); !o.sim.empty() && !n.empty()) {
        throw ArgumentError("--sim uses a built-in simulated camera: it cannot be combined with " + n);
    }
    if (use == OptionUse::discovery) {
        if (std::string n = firstGiven(o, netOnly); !n.empty())
            throw ArgumentError("discover finds USB cameras only: " + n + " is not used");
        if (o.sim == "net") throw ArgumentError("discover finds USB cameras only: --sim net is not used");
        if (std::string n = firstGiven(o, {"--serial", "--calib", "--zfactors", "--wiggling", "--frame-mode",
                                           "--filter", "--filter-window", "--verbosity"});
            !n.empty()) {
            throw ArgumentError(n + " is not used: discover lists the cameras without opening one");
        }
    }
    // Discovery counts as USB by default, so without any camera option it goes through the USB
    // checks below.
    const LibraryKind kind = libraryFor(o, defaultToUsb || use == OptionUse::discovery);
    // True when no real camera was named. With no options and a network default, kind is net and
    // no address is set, so the built-in network camera is meant.
    const bool simulated = kind == LibraryKind::usb ? !o.usb : !namesNetCamera(o);
    if (kind == LibraryKind::usb) {
        if (std::string n = firstGiven(o, netOnly); !n.empty())
            throw ArgumentError(n + " is for Ethernet cameras, not the USB camera");
    } else {
        if (std::string n = firstGiven(o, usbOnly); !n.empty())
            throw ArgumentError(n + " is for the USB camera, not an Ethernet camera");
        // --udp-local does not name a camera by itself; without this test it would be accepted for
        // the simulated network camera and have no effect.
        if (o.given.count("--udp-local") != 0 && o.udpControl.empty()) {
            throw ArgumentError("--udp-local is where the replies of --udp-control arrive: give --udp-control too");
        }
        if (!o.udpControl.empty() && o.udpLocal.empty()) {
            throw ArgumentError("--udp-control needs --udp-local IP:PORT for the replies");
        }
        if (simulated && o.given.count("--data") != 0) {
            throw ArgumentError("--data is for a camera named with --tcp or --udp-control; the built-in simulated "
                                "camera picks its own data port");
        }
    }
    // Holds for a real USB camera and for both network cases, leaving the simulated USB camera as
    // the one that accepts these names.
    if (!(kind == LibraryKind::usb && simulated)) {
        if (std::string n = firstGiven(o, {"--sim-cameras", "--usb-sim-library"}); !n.empty()) {
            throw ArgumentError(n + " is for the built-in simulated USB cameras (--sim usb)");
        }
    }
    if (!simulated && o.noInvalidPixels) {
        throw ArgumentError("--no-invalid-pixels is for the built-in simulated cameras");
    }
}

} // namespace vyo::tool
