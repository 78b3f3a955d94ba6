// Inside the simulated bus: camera records, the global state and the
// camera's handling of the command protocol. The usb_* entry points and the
// control functions both work on this, always under State::mutex.
#pragma once

#include "libusb0/libusb01.h"

// What the simulator exports: the libusb-0.1 functions and its own control API.
#if defined(_WIN32)
#define USBCAM_VISIBLE __declspec(dllexport)
#else
#define USBCAM_VISIBLE __attribute__((visibility("default")))
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "usbcam_sim.h"

namespace vyo::sim::usb {
struct Camera;
}

struct usb_dev_handle {
    vyo::sim::usb::Camera* camera;
};

namespace vyo::sim::usb {

inline constexpr uint8_t epCommand = 0x06;
inline constexpr uint8_t epReply = 0x88;
inline constexpr uint8_t epData = 0x82;

struct Fault {
    usbcam_fault_kind kind;
    int endpoint;
    unsigned skip;
    int value;
};

struct Camera {
    int id = 0;
    bool attached = true;
    uint16_t vendorId = USBCAM_DEFAULT_VENDOR_ID;
    uint16_t productId = USBCAM_DEFAULT_PRODUCT_ID;
    uint32_t unlockWord = USBCAM_DEFAULT_UNLOCK_WORD;
    uint32_t regs[256] = {};

    std::deque<std::vector<uint8_t>> replies; // packets on 0x88
    std::vector<uint8_t> data;                // bytes on 0x82
    std::size_t dataPos = 0;
    std::vector<uint8_t> pendingFrame;
    bool framePending = false;
    uint32_t frameCounter = 0;
    uint64_t clockUs = 1000000; // the camera's clock when its last frame was taken
    // Paced: a frame is ready once per frame period, and the replies that
    // announce it (register 3) are held back until then.
    bool paced = false;
    std::chrono::steady_clock::time_point nextFrameAt{};
    std::chrono::steady_clock::time_point repliesReadyAt{};

    bool awaitingPayload = false;
    uint32_t payloadType = 0;
    uint32_t payloadLength = 0;
    std::map<uint32_t, std::vector<uint8_t>> uploads; // by transfer type
    std::map<uint32_t, int> commits;                  // by register 20 command

    std::vector<int> layout;
    std::map<int, uint32_t> headerOverrides;
    usbcam_scene_fn scene = nullptr;
    void* sceneContext = nullptr;
    std::vector<Fault> faults;

    usb_dev_handle* claimedBy = nullptr;

    // What the bus shows; rebuilt by usb_find_devices.
    struct usb_device device {};
    usb_config_descriptor config{};
    struct usb_interface interface {};
    usb_interface_descriptor altsetting{};
    usb_endpoint_descriptor endpoints[3]{};
};

struct State {
    std::mutex mutex;
    std::condition_variable arrived; // data queued or a camera unplugged
    std::vector<std::unique_ptr<Camera>> cameras;
    std::map<const struct usb_device*, Camera*> byDevice;
    std::set<usb_dev_handle*> openHandles;
    std::vector<usbcam_event> events;
    bool realTimeouts = false;
    struct usb_bus bus {};
};

State& state();
// Null for an unknown id.
Camera* findCamera(int id);
void logEvent(const Camera* camera, usbcam_event_kind kind, int endpoint, int requested, int result, int timeout,
              const uint8_t* data = nullptr, int dataLen = 0);

// One more event that faults of the kinds in kindMask (bit = 1 << kind)
// count: the first of them whose skip is spent fires (and is removed), the
// others count down.
bool takeFault(Camera& camera, unsigned kindMask, int endpoint, Fault& fired);
inline unsigned faultBit(usbcam_fault_kind kind) { return 1u << kind; }
void detach(Camera& camera);

// The camera's side of a bulk write to 0x06 (bytes it accepted).
void receiveCommand(Camera& camera, const uint8_t* bytes, std::size_t length);

} // namespace vyo::sim::usb
