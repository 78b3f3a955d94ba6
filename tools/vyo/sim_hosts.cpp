#include "sim_hosts.h"

#include <dlfcn.h>

#include <stdexcept>

#if VYO_TOOL_HAVE_NETCAM_SIM
#include "netcam_sim.h"
#endif

namespace vyotool {

// ---- Ethernet -------------------------------------------------------------

#if VYO_TOOL_HAVE_NETCAM_SIM
struct NetSimHost::Impl {
    std::unique_ptr<vyo::sim::NetCamSim> cam;
};

NetSimHost::NetSimHost(const NetSimSettings& s) : impl_(std::make_unique<Impl>()) {
    vyo::sim::NetCamOptions o;
    o.bindAddress = s.bindAddress;
    o.tcpControlPort = s.tcpPort;
    o.udpControlPort = s.udpPort;
    if (s.serialNumber != 0) o.serialNumber = s.serialNumber;
    if (!s.dataAddress.empty()) {
        o.dataTargetAddress = s.dataAddress;
        o.dataTargetPort = s.dataPort;
    }
    try {
        impl_->cam = std::make_unique<vyo::sim::NetCamSim>(o);
        impl_->cam->start();
    } catch (const std::exception& e) {
        throw ToolError(std::string("cannot start the simulated Ethernet camera: ") + e.what());
    }
}

NetSimHost::~NetSimHost() {
    if (impl_ && impl_->cam) impl_->cam->stop();
}
uint16_t NetSimHost::tcpPort() const { return impl_->cam->tcpControlPort(); }
uint16_t NetSimHost::udpPort() const { return impl_->cam->udpControlPort(); }
std::string NetSimHost::streamDescription() const {
    const uint16_t port = impl_->cam->dataTargetPort();
    return port == 0 ? std::string(", no frame stream") : ", frames to " + impl_->cam->dataTargetAddress() + ":" + std::to_string(port);
}
bool NetSimHost::available() { return true; }
#else
struct NetSimHost::Impl {};
NetSimHost::NetSimHost(const NetSimSettings&) {
    throw ToolError("this vyo was built without the Ethernet camera simulator");
}
NetSimHost::~NetSimHost() = default;
uint16_t NetSimHost::tcpPort() const { return 0; }
uint16_t NetSimHost::udpPort() const { return 0; }
std::string NetSimHost::streamDescription() const { return {}; }
bool NetSimHost::available() { return false; }
#endif

// ---- USB ------------------------------------------------------------------

struct UsbSimHost::Impl {
    void* lib = nullptr;
};

UsbSimHost::UsbSimHost(int, const std::string&) : impl_(std::make_unique<Impl>()) {
    throw ToolError("this vyo was built without the simulated USB camera");
}
UsbSimHost::~UsbSimHost() {
    if (impl_ && impl_->lib) dlclose(impl_->lib);
}
bool UsbSimHost::available() { return false; }

} // namespace vyotool
