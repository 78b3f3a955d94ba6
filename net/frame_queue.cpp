/*
 * Keeps frames in a ring of pointers between the thread that delivers them and the callers that
 * take them. Delivery runs the callbacks first and then hands the frame to put(), which stores it
 * or releases a frame; take() sleeps on the condition variable and removes the oldest. The ring is
 * described by newest_ and count_ alone, and both change under mutex_ once configure() has run.
 */
#include "frame_queue.h"

#include <chrono>

#include "common/frame.h"
#include "net_instance.h"

namespace vyo::net {

FrameQueue::~FrameQueue() { clear(); }

// Takes no lock and releases no queued frame, so it must run on an empty queue before other
// threads use it.
void FrameQueue::configure(uint16_t length, VYO_QueueMode mode) {
    length_ = length;
    mode_ = mode;
    newest_ = 0;
    count_ = 0;
    slots_.reset(length != 0 ? new VYO_Frame*[length]() : nullptr);
}

bool FrameQueue::put(VYO_Frame* frame) {
    if (!enabled() || (mode_ != VYO_QueueModeReplaceOldest && mode_ != VYO_QueueModeDiscardNewest)) {
        releaseFrame(frame);
        std::lock_guard lock(mutex_);
        ++offered_;
        return false;
    }
    VYO_Frame* dropped = nullptr;
    {
        std::lock_guard lock(mutex_);
        ++offered_;
        if (count_ < length_) {
            newest_ = static_cast<uint16_t>((newest_ + 1) % length_);
            slots_[newest_] = frame;
            ++count_;
        } else if (mode_ == VYO_QueueModeReplaceOldest) {
            newest_ = static_cast<uint16_t>((newest_ + 1) % length_);
            dropped = slots_[newest_]; // the oldest sits right after the newest when full
            slots_[newest_] = frame;
        } else {
            dropped = frame;
        }
    }
    releaseFrame(dropped); // outside the lock: release is not queue work
    arrived_.notify_one();
    return dropped != nullptr;
}

VYO_Frame* FrameQueue::takeOldestLocked() {
    if (count_ == 0) return nullptr;
    // With length 4, newest_ 1 and count_ 3 this gives -1, which wraps to slot 3; the frames then
    // leave in the order 3, 0, 1.
    int oldest = static_cast<int>(newest_) - static_cast<int>(count_) + 1;
    if (oldest < 0) oldest += length_;
    VYO_Frame* frame = slots_[oldest];
    slots_[oldest] = nullptr;
    --count_;
    return frame;
}

VYO_Frame* FrameQueue::take(uint32_t timeoutMs, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return count_ != 0 || stop.load(); };
    ++waiting_;
    // Declared after the lock, so it is destroyed first and waiting_ still drops under the mutex.
    struct Leave {
        uint32_t& n;
        ~Leave() { --n; }
    } leave{waiting_};
    if (timeoutMs == 0) {
        arrived_.wait(lock, ready);
    } else {
        arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    // A queued frame is returned even when stop ended the wait.
    return takeOldestLocked();
}

void FrameQueue::interruptWaits() {
    { std::lock_guard lock(mutex_); } // a waiter between its check and its wait sees the flag
    arrived_.notify_all();
}

void FrameQueue::clear() {
    std::lock_guard lock(mutex_);
    while (VYO_Frame* f = takeOldestLocked()) releaseFrame(f);
}

uint32_t FrameQueue::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

uint16_t FrameQueue::count() {
    std::lock_guard lock(mutex_);
    return count_;
}

uint64_t FrameQueue::offered() {
    std::lock_guard lock(mutex_);
    return offered_;
}

void deliverFrame(NetInstance& instance, VYO_Frame* frame) {
    // Counted before the callbacks, so a callback reading the statistics
    // finds its own frame in them.
    instance.stream.frameDelivered(frame->frameCounter);
    if (instance.frameArrived != nullptr) instance.frameArrived(frame);
    if (instance.frameArrivedEx != nullptr) instance.frameArrivedEx(instance.handle(), frame);
    // Comes last because put() may release the frame, after which it must not be read.
    if (instance.frameQueue.put(frame)) instance.stream.add(StreamCounters::framesQueueDropped);
}

} // namespace vyo::net
