// Reports of an open handle. While the calling thread holds controlMutex
// (through ControlLock) reports are held back and delivered once the lock is
// released, so no application callback ever runs under a library lock and a
// callback may call back into the handle.
#pragma once

#include <cstdint>
#include <mutex>

#include "vyo/vyo.h"

namespace vyo::net {

struct NetInstance;

void report(NetInstance& instance, uint8_t level, VYO_EventId eventId, int32_t status, const char* text) noexcept;

// Holds controlMutex; reports made meanwhile on this thread are delivered
// after the unlock. Locks of different handles nest; the outermost delivers.
class ControlLock {
public:
    enum class Reports { held, asTheyHappen };
    // True when the calling thread holds the instance's controlMutex already.
    static bool heldByThisThread(const NetInstance& instance);
    // Reports::asTheyHappen delivers this thread's reports at once even
    // under the lock: for the flash transfer, whose progress callback runs
    // under it anyway and whose calls into the handle are refused.
    explicit ControlLock(NetInstance& instance, Reports reports = Reports::held);
    ~ControlLock();
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

private:
    NetInstance& instance_;
    std::unique_lock<std::mutex> lock_;
    bool holds_;     // counts as a holding lock of this thread
    bool outermost_; // delivers what was held
};

} // namespace vyo::net
