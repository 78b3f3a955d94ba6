/*
 * Opens a USB or Ethernet camera, real or simulated, and keeps everything the connection needs
 * until it is closed. The constructor checks the options, loads the library, fills a VYO_Config,
 * opens the camera and then writes the USB filter registers. The config holds pointers into the
 * session's own strings and addresses, and openNext uses it again, so these must stay in place.
 * The library's callbacks carry no session pointer; they work through process-wide variables
 * guarded by mutexes or atomics, from which open also takes the reason for a failure.
 */
#include "session.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "library_registers.h"

namespace vyo::tool {

namespace {

// Used by printInfoEvent to name events; while it is null, the event's number is printed instead.
// Atomic because events may arrive on another thread.
std::atomic<const VyoApi*> eventLibrary{nullptr};

std::atomic<bool> printEvents{false};

// The last connection error any thread reported: the reason an open failed
// is often told by the connection monitor's thread, not the opening one.
std::mutex connectionErrorMutex;
std::string lastConnectionError;

// Takes the text and leaves an empty one, so an error is reported once and not again for a later
// open.
std::string takeConnectionError() {
    std::lock_guard lock(connectionErrorMutex);
    return std::exchange(lastConnectionError, std::string());
}

std::mutex serialsMutex;
// Points to a vector on the stack of usbNotFound, and only while discovery runs there.
// collectSerial drops whatever arrives when it is null.
std::vector<uint32_t>* foundSerials = nullptr;

void VYO_CALL collectSerial(VYO_DeviceInfo* info) {
    std::lock_guard lock(serialsMutex);
    if (info != nullptr && foundSerials != nullptr) foundSerials->push_back(info->serialNumber);
}

// Why no USB camera opened, and where to look.
std::string usbNotFound(const VyoApi& api, uint32_t serial) {
    // Serial number 0 means no particular camera was asked for, so there is nothing to compare and
    // discovery is not run.
    if (serial == 0) {
        return "no camera found: `vyo discover` lists the cameras this computer sees; one that is attached but not "
               "found may need a udev rule (README: \"USB camera not found\")";
    }
    std::vector<uint32_t> serials;
    {
        std::lock_guard lock(serialsMutex);
        foundSerials = &serials;
    }
    const VYO_Status st = api.VYOstartDiscovery(nullptr, collectSerial);
    {
        std::lock_guard lock(serialsMutex);
        // Once this is cleared under the lock, no callback can touch the vector, and it can be
        // read below without locking.
        foundSerials = nullptr;
    }
    std::string list;
    for (uint32_t n : serials) list += (list.empty() ? "" : ", ") + std::to_string(n);
    // A failed discovery replaces any serial numbers already collected, so a partial list is not
    // shown as the full result.
    if (st != VYO_StatusOk) list = "(discovery failed: " + api.statusText(st) + ")";
    return "no camera has serial number " + std::to_string(serial) + "; found: " + (list.empty() ? "none" : list);
}

} // namespace

void setEventLibrary(const VyoApi* api) { eventLibrary.store(api); }

void VYO_CALL printInfoEvent(VYO_Handle, VYO_EventId eventId, const char* text) {
    noteInfoEvent(text);
    // The text is kept before the printing switch is looked at, so open can explain a failure even
    // when events are not shown.
    if (eventId == VYO_EventIdConnectionError && text != nullptr) {
        std::lock_guard lock(connectionErrorMutex);
        lastConnectionError = text;
    }
    if (!printEvents.load()) return;
    const VyoApi* api = eventLibrary.load();
    const std::string name = api ? api->eventText(eventId) : std::to_string(eventId);
    std::fprintf(stderr, "vyo: event %s: %s\n", name.c_str(), text ? text : "");
}

// Adapts the callback form that has no handle; printInfoEvent ignores that argument, so null will
// do.
static void VYO_CALL printOpenEvent(VYO_EventId eventId, const char* text) { printInfoEvent(nullptr, eventId, text); }

Session::Session(const ConnectionOptions& o, const OpenRequest& request) {
    // Argument errors (an option this camera does not use) come before any
    // simulator starts or camera is contacted.
    checkConnectionOptions(o, OptionUse::camera, request.defaultToUsb);
    const LibraryKind kind = libraryFor(o, request.defaultToUsb);
    // Only a named camera needs --data, because startNetSimulator picks a data port itself.
    if (kind == LibraryKind::net && request.frames && namesNetCamera(o) && o.data.empty()) {
        throw ArgumentError("this command needs the frame stream: give --data IP:PORT (where the camera sends it)");
    }
    VYO_Config config;
    if (kind == LibraryKind::usb) configureUsb(o, config);
    else configureNet(o, request, config);
    // Has to follow the two calls above, which create the api_ it registers for events and
    // initialize the config it changes.
    configureCommon(o, request, config);
    if (request.changesCamera && (netSim_ || usbSim_)) {
        std::fprintf(stderr,
                     "vyo: note: the built-in simulated %s camera starts afresh for every command, so this "
                     "change is gone when it ends%s\n",
                     netSim_ ? "Ethernet" : "USB", netSim_ ? " (`vyo sim net` keeps one running)" : "");
    }
    open(o, config);
    // Needs the open handle, since the filter settings are register writes and not part of the
    // config.
    applyUsbSettings(o, handle_);
}

void Session::configureUsb(const ConnectionOptions& o, VYO_Config& config) {
    const bool simulated = !o.usb;
    if (simulated) usbSim_ = std::make_unique<UsbSimHost>(o.simCameras, o.usbSimLibrary, !o.noInvalidPixels);
    api_ = std::make_unique<VyoApi>(LibraryKind::usb, o.usbLibrary);
    api_->VYOinitConfig(&config);
    config.serialNumber = o.serial;
    // An option that was not given becomes a null pointer, not an empty file name.
    auto keep = [&](const std::string& s) -> const char* {
        if (s.empty()) return nullptr;
        strings_.push_back(s);
        return strings_.back().c_str();
    };
    // Room for all three names up front: if a later push_back moved the strings, pointers already
    // stored in the config could dangle.
    strings_.reserve(3);
    config.calibFileName = keep(o.calib);
    config.zFactorsFileName = keep(o.zfactors);
    config.wigglingFileName = keep(o.wiggling);
    description_ = simulated ? "the simulated Q410 USB camera" : "the Q410 USB camera";
}

void Session::configureNet(const ConnectionOptions& o, const OpenRequest& request, VYO_Config& config) {
    api_ = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
    api_->VYOinitConfig(&config);
    if (namesNetCamera(o)) findNetCamera(o);
    else startNetSimulator(o, request);
    // Port 0 marks an address that was not set, and its config fields then keep their initial
    // values. The IP pointers lead into this session's members, not to copies.
    if (tcp_.port != 0) {
        config.tcpDeviceIpAddr = tcp_.ip.data();
        config.tcpDeviceIpAddrLen = 4;
        config.tcpControlPort = tcp_.port;
    }
    if (udpOut_.port != 0) {
        config.udpControlOutIpAddr = udpOut_.ip.data();
        config.udpControlOutIpAddrLen = 4;
        config.udpControlOutPort = udpOut_.port;
        config.udpControlInIpAddr = udpIn_.ip.data();
        config.udpControlInIpAddrLen = 4;
        config.udpControlInPort = udpIn_.port;
    }
    // A data address given for a command that takes no frames is left out of the config, and
    // streams_ stays false.
    if (request.frames && data_.port != 0) {
        // VyoNet refuses a data port another handle of this process uses.
        streams_ = true;
        config.udpDataIpAddr = data_.ip.data();
        config.udpDataIpAddrLen = 4;
        config.udpDataPort = data_.port;
    }
    if (request.queue) {
        config.frameQueueLength = 8;
        config.frameQueueMode = VYO_QueueModeReplaceOldest;
    }
    config.serialNumber = o.serial;
}

void Session::startNetSimulator(const ConnectionOptions& o, const OpenRequest& request) {
    NetSimSettings s;
    s.invalidPixels = !o.noInvalidPixels;
    if (request.frames) {
        s.dataAddress = "127.0.0.1";
        // The data port is chosen before the simulator starts, because it must be told where to
        // send. The control port goes the other way and is read from the running simulator.
        s.dataPort = freeLoopbackUdpPort();
    }
    netSim_ = std::make_unique<NetSimHost>(s);
    tcp_ = parseHostPort("127.0.0.1:" + std::to_string(netSim_->tcpPort()), "simulator");
    if (request.frames) data_ = parseHostPort("127.0.0.1:" + std::to_string(s.dataPort), "simulator");
    description_ = "the simulated Ethernet camera (TCP 127.0.0.1:" + std::to_string(netSim_->tcpPort()) + ")";
}

void Session::findNetCamera(const ConnectionOptions& o) {
    if (!o.tcp.empty()) tcp_ = parseHostPort(o.tcp, "--tcp");
    if (!o.udpControl.empty()) {
        udpOut_ = parseHostPort(o.udpControl, "--udp-control");
        udpIn_ = parseHostPort(o.udpLocal, "--udp-local");
    }
    if (!o.data.empty()) data_ = parseHostPort(o.data, "--data");
    description_ = "the Ethernet camera at " + (o.tcp.empty() ? o.udpControl : o.tcp);
}

void Session::configureCommon(const ConnectionOptions& o, const OpenRequest& request, VYO_Config& config) {
    // A negative mode means none was asked for and leaves the value VYOinitConfig set.
    if (o.frameMode >= 0) config.frameMode = o.frameMode;
    config.frameArrivedEx = request.frameArrived;
    // Errors (levels 1 and 2) reach the tool, which says in its message why a
    // call was refused; the events are printed only when asked for, and
    // --verbosity 1 is kept as asked, since the tool cannot tell levels apart.
    config.verbosity = static_cast<uint8_t>(o.verbosity == 1 ? 1 : std::max(o.verbosity, 2));
    printEvents.store(o.verbosity > 0);
    // Set before the camera is opened, so events raised during the open can be named.
    setEventLibrary(api_.get());
    config.infoEvent = printOpenEvent;
    config.infoEventEx = printInfoEvent;
}

void Session::open(const ConnectionOptions& o, const VYO_Config& config) {
    VYO_Handle handle = nullptr;
    // Discards an error left from earlier, which would otherwise be given as the reason for this
    // failure.
    takeConnectionError();
    const VYO_Status st = api_->VYOopen(&config, &handle);
    if (st != VYO_StatusOk) {
        std::string why = takeConnectionError();
        // The library's refusal (a frame mode, a data port) says why in an event.
        if (why.empty()) why = takeCallEvent({"VYOsetFrameMode", "VYOopen"});
        std::string text = "cannot open " + description_ + ": " + api_->statusText(st);
        // VyoUsb refuses a calibration file it cannot read with this status; name the likely cause.
        const bool usb = api_->kind() == LibraryKind::usb;
        const bool files = usb && (!o.calib.empty() || !o.zfactors.empty());
        // Only one explanation is added: the file hint comes first, then the search for USB
        // cameras, and the event text only if neither applies.
        if (files && st == VYO_StatusInvalidParameter) text += " (check the files given with --calib and --zfactors)";
        else if (usb && st == VYO_StatusDeviceUnreachable) text += ": " + usbNotFound(*api_, o.serial);
        else if (!why.empty()) text += " (" + why + ")";
        throw ToolError(text);
    }
    // Stored only after success, so close() has nothing to do for a camera that did not open.
    handle_ = handle;
    config_ = config;
}

// Does nothing for Ethernet cameras. The window is written before the filter is switched on, and a
// window of 0 leaves that register alone.
void Session::applyUsbSettings(const ConnectionOptions& o, VYO_Handle handle) {
    if (api_->kind() == LibraryKind::usb) {
        try {
            if (o.filterWindow != 0) {
                const uint32_t window = static_cast<uint32_t>(o.filterWindow);
                check(*api_, api_->VYOwriteRegister(handle, usbFilterWindowRegister, &window, nullptr),
                      "setting the filter window");
            }
            if (o.filter) {
                const uint32_t on = 1;
                check(*api_, api_->VYOwriteRegister(handle, usbFilterEnabledRegister, &on, nullptr),
                      "switching the distance filter on");
            }
        } catch (...) {
            // The constructor calls this too, and a constructor that throws runs no destructor, so
            // the handles must be closed here. It closes every camera of the session, not just the
            // one being set up.
            close();
            throw;
        }
    }
}

// Opens a further camera with the config of the first. A failed open returns null instead of
// throwing, so a caller can go on until no more cameras open.
VYO_Handle Session::openNext(const ConnectionOptions& o) {
    if (api_->kind() != LibraryKind::usb || handle_ == nullptr) {
        throw ToolError("only USB cameras are opened several at a time");
    }
    VYO_Handle handle = nullptr;
    if (api_->VYOopen(&config_, &handle) != VYO_StatusOk) return nullptr;
    // Listed before its settings are applied, so that close() includes it if a register write
    // fails.
    others_.push_back(handle);
    applyUsbSettings(o, handle);
    return handle;
}

std::string Session::connectionText() const {
    auto text = [](const HostPort& hp) {
        return std::to_string(hp.ip[0]) + "." + std::to_string(hp.ip[1]) + "." + std::to_string(hp.ip[2]) + "." +
               std::to_string(hp.ip[3]) + ":" + std::to_string(hp.port);
    };
    std::string s;
    if (tcp_.port != 0) s = "TCP control " + text(tcp_);
    auto add = [&s](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
    if (udpOut_.port != 0) add("UDP control " + text(udpOut_) + " (replies to " + text(udpIn_) + ")");
    // This part is always added: a session with only TCP control ends in ", no frame stream", and
    // a USB session gives just "no frame stream".
    add(streams_ ? "frames to " + text(data_) : "no frame stream");
    return s;
}

// Tries every handle even after a failure and throws only afterwards. The first camera's own error
// takes precedence over the first one among the others. A repeated call finds no handles and
// returns quietly.
void Session::close() {
    std::string failed;
    for (VYO_Handle h : others_) {
        const VYO_Status st = api_->VYOclose(&h);
        if (st != VYO_StatusOk && failed.empty()) failed = "VYOclose failed: " + api_->statusText(st);
    }
    others_.clear();
    if (!failed.empty() && handle_ == nullptr) throw ToolError(failed);
    if (handle_ == nullptr) return;
    VYO_Handle h = handle_;
    handle_ = nullptr; // VyoUsb leaves the variable as it was; never close twice
    const VYO_Status st = api_->VYOclose(&h);
    if (st != VYO_StatusOk) throw ToolError("VYOclose failed: " + api_->statusText(st));
    if (!failed.empty()) throw ToolError(failed);
}

Session::~Session() {
    // An exception leaving a destructor would end the program, so a failed close is only printed.
    try {
        close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vyo: %s\n", e.what());
    }
    // Comes after close(), so that events raised while closing can still be named.
    setEventLibrary(nullptr);
}

} // namespace vyo::tool
