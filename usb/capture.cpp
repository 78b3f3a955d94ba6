// Frames from the camera: one fetch-and-convert attempt (acquireFrame), the
// capture thread that feeds the frame callbacks, and the calibration steps
// of VYOopen that the conversions depend on.
#include "capture.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "usbframes/acquire.h"
#include "command_protocol.h"
#include "common/info_event.h"
#include "common/os_time.h"
#include "usb_results.h"

namespace vyo::usb {

// Transfers that make frames are 1 to 4 raw blocks. Longer ones are still
// read (to keep the camera in step) up to this size and then refused.
inline constexpr uint32_t maxTransferBytes = 16u << 20;

// Raw bytes and conversion buffers of one fetch in progress.
struct AcquireBuffers {
    std::vector<uint8_t> raw;
    ConversionWorkspace conversion;
};

struct FrameWorkspace {
    // Buffers lent to fetches in progress and returned after, so back-to-back
    // frames reuse them: one set per thread that fetches at the same time.
    std::mutex poolMutex;
    std::vector<std::unique_ptr<AcquireBuffers>> pool;
    // Wakes the capture thread's pauses when the handle closes.
    std::mutex stopMutex;
    std::condition_variable stopSignal;
};

void FrameWorkspaceDeleter::operator()(FrameWorkspace* w) const noexcept { delete w; }
FrameWorkspace* newFrameWorkspace() { return new FrameWorkspace; }

namespace {

class BufferLease {
public:
    explicit BufferLease(FrameWorkspace& w) : workspace_(w) {
        std::lock_guard lock(w.poolMutex);
        if (!w.pool.empty()) {
            buffers_ = std::move(w.pool.back());
            w.pool.pop_back();
        }
        if (!buffers_) buffers_.reset(new (std::nothrow) AcquireBuffers);
    }
    ~BufferLease() {
        if (!buffers_) return;
        std::lock_guard lock(workspace_.poolMutex);
        try {
            workspace_.pool.push_back(std::move(buffers_));
        } catch (const std::bad_alloc&) {
            // Dropped: the next fetch makes a new set.
        }
    }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    AcquireBuffers* operator->() const { return buffers_.get(); }
    explicit operator bool() const { return buffers_ != nullptr; }

private:
    FrameWorkspace& workspace_;
    std::unique_ptr<AcquireBuffers> buffers_;
};

void report(const UsbInstance& instance, VYO_EventId event, const char* text, int32_t code) {
    reportInfoEvent(instance.sink, 5, event, code, text);
}

VYO_Status acquireInto(UsbInstance& instance, FramePtr& frame) {
    const VYO_FrameMode mode = instance.frameMode.load();
    if (!frameModeSupported(mode)) {
        report(instance, VYO_EventIdGenericError, "VYOgetFrame: frame mode nor supported", mode);
        return VYO_StatusIllegalOperation;
    }
    BufferLease buffers(*instance.frames);
    if (!buffers) return VYO_StatusOutOfMemory;
    const FrameTransfer t = readFrameTransfer(instance.slotIndex, buffers->raw, maxTransferBytes);
    const uint64_t arrived = hostTimeUs(); // the transfer has ended: the frame is on the host
    if (t.registerResult != usbOk) {
        instance.stream.add(StreamCounters::transferFailures);
        report(instance, VYO_EventIdControlInterfaceError, "VYOgetFrame: error reading register", t.registerResult);
        return VYO_StatusCommunicationError;
    }
    if (t.dataResult == usbOutOfMemory) return VYO_StatusOutOfMemory;
    if (t.dataResult != usbOk) {
        instance.stream.add(StreamCounters::transferFailures);
        report(instance, VYO_EventIdDataInterfaceError, "VYOgetFrame: error getting frame", t.dataResult);
        return t.dataResult == usbShortData ? VYO_StatusTimeOut : VYO_StatusCommunicationError;
    }
    // One snapshot of everything the conversions read, taken after the transfer.
    const AcquireSettings settings = instance.conversion.snapshot(mode, instance.firmwareVersionWord);
    const VYO_Status status = assembleFrame(buffers->raw, settings, buffers->conversion, frame);
    if (status == VYO_StatusOk) {
        frame->hostTimeStamp = arrived;
        instance.stream.frameDelivered(frame->frameCounter);
    } else if (status != VYO_StatusOutOfMemory) {
        instance.stream.add(StreamCounters::framesDecodeFailed);
    }
    return status;
}

// Waits ms or until the handle closes; true when it closes.
bool pauseOrStop(UsbInstance& instance, uint32_t ms) {
    FrameWorkspace& w = *instance.frames;
    std::unique_lock lock(w.stopMutex);
    return w.stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return instance.stopCapture.load(); });
}

// Fetches frames back to back for the frame callbacks. A frame that does not
// come within a second is given up; failures never end the thread, only
// VYOclose does. The wait for a frame ends early when the handle closes, so
// VYOclose does not sit out the rest of that second.
void captureThreadFunction(UsbInstance* instance) {
    // Wait until startCapture has stored this thread, which a callback that
    // closes the handle reads.
    { std::lock_guard started(instance->frames->stopMutex); }
    nameThisThread("vyo-usb-capture");
    while (!instance->stopCapture.load()) {
        const uint32_t t0 = tickMs();
        FramePtr frame;
        while (acquireFrame(*instance, frame) != VYO_StatusOk) {
            if (pauseOrStop(*instance, 5)) return;
            if (tickReached(tickMs(), t0 + 1000)) {
                if (pauseOrStop(*instance, 100)) return;
                break;
            }
        }
        if (frame) {
            if (instance->frameArrived != nullptr) instance->frameArrived(frame.get());
            if (instance->frameArrivedEx != nullptr) instance->frameArrivedEx(instance->handle(), frame.get());
            frame.reset();
        }
        if (pauseOrStop(*instance, 6)) return;
    }
}

} // namespace

VYO_Status acquireFrame(UsbInstance& instance, FramePtr& frame) {
    frame.reset();
    try {
        return acquireInto(instance, frame);
    } catch (const std::bad_alloc&) {
        frame.reset();
        return VYO_StatusOutOfMemory;
    }
}

VYO_Status startCapture(UsbInstance& instance) {
    try {
        std::lock_guard lock(instance.frames->stopMutex);
        instance.captureThread = std::thread(captureThreadFunction, &instance);
        return VYO_StatusOk;
    } catch (const std::system_error&) {
        return VYO_StatusRuntimeError;
    }
}

VYO_Status stopCapture(UsbInstance& instance) {
    // A frame callback closing its own handle: the thread cannot wait for
    // itself, and joining oneself is not a defined failure everywhere.
    // Refuse before anything changes, so the handle keeps capturing.
    if (instance.captureThread.joinable() && instance.captureThread.get_id() == std::this_thread::get_id())
        return VYO_StatusRuntimeError;
    {
        std::lock_guard lock(instance.frames->stopMutex);
        instance.stopCapture.store(true);
    }
    instance.frames->stopSignal.notify_all();
    if (instance.captureThread.joinable()) {
        try {
            instance.captureThread.join();
        } catch (const std::system_error&) {
            return VYO_StatusRuntimeError;
        }
    }
    return VYO_StatusOk;
}

} // namespace vyo::usb
