// The simulator as tests drive it: construction, fault knobs and the record
// of requests it received.
#include "netcam_sim.h"

#include <algorithm>

namespace vyo::sim::net {

namespace {

// Keeps two lists under one mutex: the faults waiting to be used and the requests received. Tests
// add faults and read the record, while record() and takeFault() work on the same lists for
// incoming requests. Each recorded request wakes the threads blocked in waitForRequest(). The
// delay, silent and mute knobs bypass the mutex.
constexpr size_t maxRecorded = 100000; // the program runs for days; keep the record bounded

bool faultMatches(const FaultSpec& f, const ControlRequest& r) {
    if (f.command != anyCommand && f.command != r.command) return false;
    if (f.address != anyAddress) {
        // Other commands name no register, so a fault with an address passes over them even when
        // its command is anyCommand.
        if (r.command != 3 && r.command != 4) return false;
        if (f.address != r.registerAddress()) return false;
    }
    return true;
}

} // namespace

NetCamSim::NetCamSim(NetCamOptions options) : options_(std::move(options)) {
    dataTargetAddress_ = options_.dataTargetAddress;
    dataTargetPort_ = options_.dataTargetPort;
    installRegisters();
    installHandlers();
}

NetCamSim::~NetCamSim() { stop(); }

void NetCamSim::injectFault(const FaultSpec& fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void NetCamSim::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void NetCamSim::setResponseDelay(uint32_t ms) { responseDelayMs_ = ms; }
void NetCamSim::setSilent(bool silent) { silent_ = silent; }
void NetCamSim::setTcpMute(bool mute) { tcpMute_ = mute; }

std::vector<ControlRequest> NetCamSim::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void NetCamSim::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::optional<ControlRequest> NetCamSim::waitForRequest(const std::function<bool(const ControlRequest&)>& pred,
                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<ControlRequest> found;
    // wait_for tests the record before it first sleeps, so a request that came earlier counts too.
    // pred runs with mutex_ held and must not call methods that lock it.
    recorded_.wait_for(lock, timeout, [&] {
        for (const auto& r : requests_)
            if (pred(r)) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

size_t NetCamSim::countRequests(const std::function<bool(const ControlRequest&)>& pred) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), pred));
}

void NetCamSim::record(const ControlRequest& request) {
    {
        std::lock_guard lock(mutex_);
        // Dropping half at once keeps the costly shift of the vector rare: at 100000 entries the
        // oldest 50000 go, leaving 50001 after the push.
        if (requests_.size() >= maxRecorded) requests_.erase(requests_.begin(), requests_.begin() + maxRecorded / 2);
        requests_.push_back(request);
    }
    recorded_.notify_all();
}

std::optional<FaultSpec> NetCamSim::takeFault(const ControlRequest& request) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!faultMatches(*it, request)) continue;
        FaultSpec f = *it;
        // A count of 2 drops to 1 and stays for the next match; at 0 the fault goes. The copy is
        // made first because erase invalidates the iterator.
        if (it->count != forever && --it->count == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

} // namespace vyo::sim::net
