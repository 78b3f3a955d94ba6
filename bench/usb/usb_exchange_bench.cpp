// One register read and one three-block frame fetch through the library,
// each next to its floor: the same bulk transfers made directly on the
// simulated camera, so the difference is the library's own cost.
#include <benchmark/benchmark.h>
#include <usb.h>

#include <vector>

#include "usb/command_protocol.h"
#include "usb/camera_selection.h"
#include "usb/device_table.h"
#include "sim/usbcam/usbcam_sim.h"

using namespace vyo::usb;

namespace {

// Times a register read and a three-block frame fetch through the library, and the same exchanges
// as direct bulk transfers. Each benchmark builds a Camera outside its timed loop, which resets
// the simulator, attaches one camera and connects it to a slot; the destructor releases the slot
// before resetting the simulator again. The direct versions borrow the USB handle from that slot,
// so both sides use a connection the library opened.
struct Camera {
    Camera() {
        usbcam_sim_reset();
        usbcam_sim_attach(1);
        connectFirstDevice(slot);
    }
    ~Camera() {
        releaseSlot(slot);
        usbcam_sim_reset();
    }
    usb_dev_handle* handle() { return deviceSlot(slot).usbHandle; }
    uint32_t slot = 0;
};

void registerReadLibrary(benchmark::State& state) {
    Camera cam;
    uint32_t value = 0;
    for (auto _ : state) {
        readRegister(cam.slot, 129, value);
        benchmark::DoNotOptimize(value);
    }
}

void registerReadFloor(benchmark::State& state) {
    Camera cam;
    // The last byte is the register number passed to readRegister; the cast is needed because 129
    // does not fit a signed char.
    const char header[8] = {8, 0, 0, 0, 0x20, 0, 1, (char)129};
    char reply[4];
    for (auto _ : state) {
        usb_bulk_write(cam.handle(), 0x06, header, 8, 5000);
        usb_bulk_read(cam.handle(), 0x88, reply, 4, 5000);
        // Each command is followed by two 4-byte reads; the second overwrites the first in reply.
        usb_bulk_read(cam.handle(), 0x88, reply, 4, 5000);
        benchmark::DoNotOptimize(reply);
    }
}

void frameFetchLibrary(benchmark::State& state) {
    Camera cam;
    // Kept outside the loop so its storage can be reused between iterations.
    std::vector<uint8_t> raw;
    for (auto _ : state) {
        FrameTransfer t = readFrameTransfer(cam.slot, raw, 4 * USBCAM_BLOCK_BYTES);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 3 * USBCAM_BLOCK_BYTES);
}

void frameFetchFloor(benchmark::State& state) {
    Camera cam;
    std::vector<char> raw(3 * USBCAM_BLOCK_BYTES);
    const char lengthHeader[8] = {8, 0, 0, 0, 0x20, 0, 1, 3};
    const char dataHeader[8] = {8, 0, 0, 0, 0x40, 0, 0, 0};
    char reply[4];
    for (auto _ : state) {
        usb_bulk_write(cam.handle(), 0x06, lengthHeader, 8, 5000);
        usb_bulk_read(cam.handle(), 0x88, reply, 4, 5000);
        usb_bulk_read(cam.handle(), 0x88, reply, 4, 5000);
        usb_bulk_write(cam.handle(), 0x06, dataHeader, 8, 5000);
        usb_bulk_read(cam.handle(), 0x88, reply, 4, 5000);
        // The image data comes from another endpoint than the replies, all three blocks in one
        // read.
        usb_bulk_read(cam.handle(), 0x82, raw.data(), static_cast<int>(raw.size()), 5000);
        benchmark::DoNotOptimize(raw.data());
    }
    // Counts three blocks, as the library version does, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * 3 * USBCAM_BLOCK_BYTES);
}

} // namespace

BENCHMARK(registerReadLibrary);
BENCHMARK(registerReadFloor);
BENCHMARK(frameFetchLibrary);
BENCHMARK(frameFetchFloor);
BENCHMARK_MAIN();
