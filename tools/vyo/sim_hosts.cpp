/*
 * Runs the simulated cameras inside the tool's own process, with build flags choosing for each
 * kind between a working host and a stub whose constructor throws. The Ethernet host translates
 * its settings into simulator options, then builds a camera with a flash handler and a frame
 * streamer working on it. The USB host instead loads a simulated libusb at run time and drives it
 * through functions looked up by name. For both, construction does all the setup and the object's
 * lifetime is the camera's lifetime.
 */
#include "sim_hosts.h"

#include <stdexcept>

#include <filesystem>

#include "support/os_process.h"

#if VYO_TOOL_HAVE_NETCAM_SIM
#include "sim/netcam/flash_handler.h"
#include "sim/netcam/frame_streamer.h"
#include "sim/netcam/netcam_sim.h"
#include "sim/netcam/sim_connect.h"
#endif
#if VYO_TOOL_HAVE_USBCAM_SIM
#include "sim/usbcam/usbcam_sim.h"
#endif

namespace vyo::tool {

// ---- Ethernet -------------------------------------------------------------

#if VYO_TOOL_HAVE_NETCAM_SIM
struct NetSimHost::Impl {
    // Declared first so that it is destroyed last: the streamer and the flash handler are both
    // constructed on this camera.
    std::unique_ptr<vyo::sim::net::NetCamSim> cam;
    std::unique_ptr<vyo::sim::net::FrameStreamer> stream;
    std::unique_ptr<vyo::sim::net::FlashHandler> flash;
};

// Zero, empty or unset settings mostly leave the simulator's own defaults in place. The order is
// camera, flash handler, camera start, registers, then the streamer, which starts last once its
// faults and target are set.
NetSimHost::NetSimHost(const NetSimSettings& s) : impl_(std::make_unique<Impl>()) {
    vyo::sim::net::NetCamOptions o;
    o.bindAddress = s.bindAddress;
    o.tcpControlPort = s.tcpPort;
    o.udpControlPort = s.udpPort;
    if (s.serialNumber != 0) o.serialNumber = s.serialNumber;
    o.tcpEnabled = s.tcpEnabled;
    o.udpEnabled = s.udpEnabled;
    if (s.deviceType) o.deviceType = *s.deviceType;
    if (s.firmwareVersion) o.firmwareVersion = *s.firmwareVersion;
    if (!s.dataAddress.empty()) {
        o.dataTargetAddress = s.dataAddress;
        o.dataTargetPort = s.dataPort;
    }
    try {
        impl_->cam = std::make_unique<vyo::sim::net::NetCamSim>(o);
        impl_->flash = std::make_unique<vyo::sim::net::FlashHandler>(*impl_->cam);
        impl_->cam->start();
        if (s.frameMode != 0) {
            auto& regs = impl_->cam->registers();
            // The new value is computed from the register's current one, not written from scratch.
            regs.set(vyo::sim::net::reg::mode,
                     vyo::sim::net::modeRegisterForFrameMode(regs.get(vyo::sim::net::reg::mode), s.frameMode));
        }
        vyo::sim::net::StreamOptions so;
        if (s.fps > 0) so.framesPerSecond = s.fps;
        // Passed on even when 0, because 0 has its own meaning here: datagrams back to back.
        so.linkBitsPerSecond = s.linkBitsPerSecond;
        if (s.width != 0) {
            // The last two values are half the size, so 320 x 240 gives {320, 240, 160, 120}. This
            // assignment replaces the whole geometry, so invalidPixels has to be set after it.
            so.geometry = {s.width, s.height, static_cast<uint16_t>(s.width / 2), static_cast<uint16_t>(s.height / 2)};
        }
        so.geometry.invalidPixels = s.invalidPixels;
        if (s.packetPayload != 0) so.packetPayload = s.packetPayload;
        so.crc = s.crc;
        impl_->stream = std::make_unique<vyo::sim::net::FrameStreamer>(*impl_->cam, so);
        // Set before the stream starts, so the loss applies from the first frame.
        if (s.dropShare > 0) impl_->stream->setFaults({.dropShare = s.dropShare});
        if (!s.dataAddress.empty()) impl_->cam->setDataTarget(s.dataAddress, s.dataPort);
        impl_->stream->start();
    } catch (const std::exception& e) {
        throw ToolError(std::string("cannot start the simulated Ethernet camera: ") + e.what());
    }
}

// The stream stops first because it works on the camera.
NetSimHost::~NetSimHost() {
    if (impl_ && impl_->stream) impl_->stream->stop();
    if (impl_ && impl_->cam) impl_->cam->stop();
}
uint16_t NetSimHost::tcpPort() const { return impl_->cam->tcpControlPort(); }
uint16_t NetSimHost::udpPort() const { return impl_->cam->udpControlPort(); }
std::string NetSimHost::streamDescription() const {
    const uint16_t port = impl_->cam->dataTargetPort();
    return port == 0 ? std::string(", no frame stream")
                     : ", frames to " + impl_->cam->dataTargetAddress() + ":" + std::to_string(port);
}
bool NetSimHost::available() { return true; }
uint16_t freeLoopbackUdpPort() {
    const uint16_t port = vyo::sim::net::freeUdpPort();
    // The simulator reports failure as port 0; throwing keeps callers from building an address
    // with it.
    if (port == 0) throw ToolError("cannot find a free UDP port on 127.0.0.1");
    return port;
}
#else
// The constructor throws, so no object exists to call the accessors below on; they are defined so
// that callers link in either build.
struct NetSimHost::Impl {};
NetSimHost::NetSimHost(const NetSimSettings&) {
    throw ToolError("this vyo was built without the Ethernet camera simulator");
}
NetSimHost::~NetSimHost() = default;
uint16_t NetSimHost::tcpPort() const { return 0; }
uint16_t NetSimHost::udpPort() const { return 0; }
std::string NetSimHost::streamDescription() const { return {}; }
bool NetSimHost::available() { return false; }
uint16_t freeLoopbackUdpPort() { throw ToolError("this vyo was built without the Ethernet camera simulator"); }
#endif

// ---- USB ------------------------------------------------------------------

#if VYO_TOOL_HAVE_USBCAM_SIM
namespace {

// F is a function pointer type, usually taken with decltype from the simulator's header, so calls
// keep the declared signature without linking to the library. A missing symbol throws with its
// name.
template <typename F>
F simSymbol(void* lib, const char* name) {
    void* p = vyo::os::findSymbol(lib, name);
    if (p == nullptr) throw ToolError(std::string("the simulated libusb lacks ") + name);
    return reinterpret_cast<F>(p);
}

// Installed: <prefix>/<libdir>/vyo/libusb-0.1.so.4 beside the tool's <prefix>/bin
// (Windows: <bin>/vyo-usbcam-sim/libusb0.dll); in the build tree: where the
// simulator was built (Windows: beside the tool, a path relative to its folder).
std::string usbSimPath() {
    std::error_code ec;
    const std::filesystem::path exe = vyo::os::executablePath();
    if (!exe.empty()) {
        const auto installed = exe.parent_path() / VYO_TOOL_INSTALLED_USBCAM_SIM;
        // With ec given, a failed lookup counts as not found instead of throwing, and the build
        // tree's path is used.
        if (std::filesystem::exists(installed, ec)) return installed.string();
    }
    const std::filesystem::path built = VYO_TOOL_USBCAM_SIM_PATH;
    if (built.is_relative() && !exe.empty()) return (exe.parent_path() / built).string();
    return built.string();
}

} // namespace

struct UsbSimHost::Impl {
    void* lib = nullptr;
};

// An empty libraryPath selects usbSimPath(). Cameras get consecutive serial numbers from 4100, so
// two cameras are 4100 and 4101, and serials_ keeps that order.
UsbSimHost::UsbSimHost(int cameras, const std::string& libraryPath, bool invalidPixels)
    : impl_(std::make_unique<Impl>()) {
    const std::string path = libraryPath.empty() ? usbSimPath() : libraryPath;
    impl_->lib = vyo::os::loadLibrary(path);
    if (impl_->lib == nullptr) {
        throw ToolError("cannot load the simulated libusb " + path + ": " + vyo::os::lastLibraryError());
    }
    try {
        // Comes before the attach loop, so it cannot act on the cameras added there.
        simSymbol<decltype(&usbcam_sim_reset)>(impl_->lib, "usbcam_sim_reset")();
        auto attach = simSymbol<decltype(&usbcam_sim_attach)>(impl_->lib, "usbcam_sim_attach");
        auto setScene = simSymbol<decltype(&usbcam_sim_set_scene)>(impl_->lib, "usbcam_sim_set_scene");
        auto setPacing = simSymbol<decltype(&usbcam_sim_set_frame_pacing)>(impl_->lib, "usbcam_sim_set_frame_pacing");
        auto room = simSymbol<usbcam_scene_fn>(impl_->lib, "usbcam_room_scene"); // the one scene every host shows
        for (int i = 0; i < cameras; ++i) {
            // A negative id means failure; otherwise the id, not the serial number, addresses the
            // camera in the calls below.
            const int id = attach(static_cast<uint32_t>(4100 + i));
            if (id < 0) throw ToolError("cannot attach a simulated USB camera");
            serials_.push_back(static_cast<uint32_t>(4100 + i));
            // The options live in the simulator's caller for as long as the scene is filmed: static.
            static const usbcam_room_options allMeasured{0};
            // Null options keep the room's default look. The const_cast is there because the
            // options are passed as a non-const pointer.
            setScene(id, room, invalidPixels ? nullptr : const_cast<usbcam_room_options*>(&allMeasured));
            setPacing(id, 1); // frames at the camera's frame rate, as from a real one
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and Impl holds a bare handle, so
        // the library is closed here before the same exception goes on.
        vyo::os::closeLibrary(impl_->lib);
        throw;
    }
}
UsbSimHost::~UsbSimHost() {
    if (impl_ && impl_->lib) vyo::os::closeLibrary(impl_->lib);
}
bool UsbSimHost::available() { return true; }
#else
struct UsbSimHost::Impl {};
UsbSimHost::UsbSimHost(int, const std::string&, bool) {
    throw ToolError("this vyo was built without the simulated USB camera");
}
UsbSimHost::~UsbSimHost() = default;
bool UsbSimHost::available() { return false; }
#endif

} // namespace vyo::tool
