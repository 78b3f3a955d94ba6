// What the connection options name, and the check that every option given
// is one the chosen camera (or the command) uses, made before anything opens.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "vyo_api.h"

namespace vyo::tool {

struct ConnectionOptions {
    std::string tcp;        // HOST:PORT of TCP control
    std::string udpControl; // HOST:PORT of UDP control
    std::string udpLocal;   // IP:PORT for UDP control replies
    std::string data;       // IP:PORT where the frame stream arrives
    bool usb = false;       // a real Q410 over the system's libusb-0.1
    uint32_t serial = 0;
    std::string calib, zfactors, wiggling;
    int verbosity = 0;
    std::string sim;                                   // "net" or "usb": a built-in camera; empty: default
    int frameMode = -1;                                // -1: leave the camera's mode
    bool filter = false;                               // USB: distance filter on (library register 480)
    int filterWindow = 0;                              // USB: 3, 5 or 7 (library register 486); 0: leave
    std::string netLibrary, usbLibrary, usbSimLibrary; // explicit paths
    int simCameras = 1;                                // built-in USB cameras to attach
    bool noInvalidPixels = false;                      // built-in cameras: every pixel measured
    std::set<std::string> given;                       // the options on the command line, as "--tcp"
};

// Which library a command will use, decided from the options alone, so
// arguments can be checked before anything is opened.
LibraryKind libraryFor(const ConnectionOptions& options, bool defaultToUsb);
bool namesNetCamera(const ConnectionOptions& options);

// How a command uses the connection options.
enum class OptionUse {
    camera,    // opens one camera
    discovery, // lists USB cameras without opening one
    recording, // plays a file back with VyoNet alone, no camera
    simulator, // runs a simulated camera (its own options come after it)
};

// Throws ArgumentError naming the first option given that this command and
// the camera it chooses do not use, or a combination that names two cameras.
void checkConnectionOptions(const ConnectionOptions& options, OptionUse use, bool defaultToUsb);

} // namespace vyo::tool
