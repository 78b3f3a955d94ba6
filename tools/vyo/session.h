// One open camera for one command: decides which library and which camera
// the connection options name, loads the library, fills VYO_Config and opens
// the handle; closes everything in the right order when it goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_options.h"
#include "sim_hosts.h"
#include "tool_support.h"
#include "vyo_api.h"

namespace vyo::tool {

// What a command needs from the connection.
struct OpenRequest {
    bool frames = false; // a frame stream (net: data channel)
    bool queue = false;  // net: a frame queue for VYOgetFrame
    VYO_FrameArrivedExCallback frameArrived = nullptr;
    bool defaultToUsb = false;  // with no camera named, the USB simulator
    bool changesCamera = false; // on a built-in simulator, say that the change will not last
};

class Session {
public:
    Session(const ConnectionOptions& options, const OpenRequest& request);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    VyoApi& api() { return *api_; }
    VYO_Handle handle() const { return handle_; }
    // USB: opens the next camera not yet held, with the same settings; null
    // when there is none. Closed with the session, before its first handle.
    VYO_Handle openNext(const ConnectionOptions& options);
    const std::vector<VYO_Handle>& others() const { return others_; }
    // Closes now (before the destructor), reporting a failure.
    void close();
    // A line saying what the tool is connected to, for stderr.
    const std::string& description() const { return description_; }
    // The addresses this connection uses (Ethernet): control and data.
    std::string connectionText() const;

private:
    // The steps of opening: the library and its record, the camera (or a
    // simulator started for it), the events, then VYOopen.
    void configureUsb(const ConnectionOptions& options, VYO_Config& config);
    void configureNet(const ConnectionOptions& options, const OpenRequest& request, VYO_Config& config);
    void startNetSimulator(const ConnectionOptions& options, const OpenRequest& request);
    void findNetCamera(const ConnectionOptions& options);
    void configureCommon(const ConnectionOptions& options, const OpenRequest& request, VYO_Config& config);
    void open(const ConnectionOptions& options, const VYO_Config& config); // throws ToolError
    // --filter and --filter-window; closes everything and throws on failure.
    void applyUsbSettings(const ConnectionOptions& options, VYO_Handle handle);
    // Declared first, destroyed last: the simulated libusb must stay loaded
    // until VyoUsb has been unloaded.
    std::unique_ptr<UsbSimHost> usbSim_;
    std::unique_ptr<NetSimHost> netSim_;
    std::unique_ptr<VyoApi> api_;
    VYO_Handle handle_ = nullptr;
    std::vector<VYO_Handle> others_;
    VYO_Config config_{};
    std::string description_;
    // Address bytes and file names VYOopen reads.
    std::vector<std::string> strings_;
    HostPort tcp_, udpOut_, udpIn_, data_;
    bool streams_ = false; // the handle has the frame stream at data_
};

// Info events of every open handle go to stderr through this, with the
// event's name from the library that reported it.
void setEventLibrary(const VyoApi* api);
void VYO_CALL printInfoEvent(VYO_Handle handle, VYO_EventId eventId, const char* text);

} // namespace vyo::tool
