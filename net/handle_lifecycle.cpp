#include "handle_lifecycle.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "channel_state.h"
#include "connection_monitor.h"
#include "control_message.h"
#include "net_report.h"
#include "os_time.h"
#include "registers.h"
#include "udp_stream.h"

namespace vyo::net {

namespace {

// An address the configuration gives: a pointer and a non-zero length.
bool given(const uint8_t* address, uint8_t length) { return address != nullptr && length != 0; }

// The channels a configuration uses: an address needs its ports too.
struct UsedChannels {
    bool udpData, udpControl, tcpControl;
};

UsedChannels usedChannels(const VYO_Config& c) {
    return {given(c.udpDataIpAddr, c.udpDataIpAddrLen) && c.udpDataPort != 0,
            given(c.udpControlOutIpAddr, c.udpControlOutIpAddrLen) &&
                given(c.udpControlInIpAddr, c.udpControlInIpAddrLen) && c.udpControlOutPort != 0 &&
                c.udpControlInPort != 0,
            given(c.tcpDeviceIpAddr, c.tcpDeviceIpAddrLen) && c.tcpControlPort != 0};
}

// The sockets read four address bytes and the reply block holds at most 39,
// so an address that a used channel cannot take is named; nullptr when all
// fit. The address of a channel that is not used is never read.
const char* unusableAddress(const VYO_Config& c) {
    const UsedChannels used = usedChannels(c);
    if (used.udpData && c.udpDataIpAddrLen < 4) return "VYOopen(): Invalid udpDataIpAddrLen";
    if (used.udpControl && c.udpControlOutIpAddrLen < 4) return "VYOopen(): Invalid udpControlOutIpAddrLen";
    if (used.udpControl && (c.udpControlInIpAddrLen < 4 || c.udpControlInIpAddrLen > replyAddressMax))
        return "VYOopen(): Invalid udpControlInIpAddrLen";
    if (used.tcpControl && c.tcpDeviceIpAddrLen < 4) return "VYOopen(): Invalid tcpDeviceIpAddrLen";
    return nullptr;
}

// The caller must have checked the address with given(). The copy can throw std::bad_alloc, which
// openHandle turns into a status.
AddressCopy copyAddress(const uint8_t* address, uint8_t length, uint16_t port) {
    AddressCopy a;
    a.bytes.assign(address, address + length);
    a.ipVersion = ipVersionForLength(length);
    a.port = port;
    return a;
}

void copyConfiguration(NetInstance& i, const VYO_Config& c) {
    if (given(c.udpDataIpAddr, c.udpDataIpAddrLen)) i.udpData = copyAddress(c.udpDataIpAddr, c.udpDataIpAddrLen, c.udpDataPort);
    if (given(c.udpControlOutIpAddr, c.udpControlOutIpAddrLen) && given(c.udpControlInIpAddr, c.udpControlInIpAddrLen)) {
        i.udpControlOut = copyAddress(c.udpControlOutIpAddr, c.udpControlOutIpAddrLen, c.udpControlOutPort);
        i.udpControlIn = copyAddress(c.udpControlInIpAddr, c.udpControlInIpAddrLen, c.udpControlInPort);
    }
    if (given(c.tcpDeviceIpAddr, c.tcpDeviceIpAddrLen)) {
        i.tcpDevice = copyAddress(c.tcpDeviceIpAddr, c.tcpDeviceIpAddrLen, c.tcpControlPort);
        i.tcpDataPort = c.tcpDataPort;
    }
    i.info.infoEvent = c.infoEvent;
    i.info.infoEventEx = c.infoEventEx;
    i.info.verbosity = c.verbosity;
    i.info.handle = i.handle();
    i.frameArrived = c.frameArrived;
    i.frameArrivedEx = c.frameArrivedEx;

    const UsedChannels used = usedChannels(c);
    if (used.udpData) setChannelState(i, Channel::udpData, ConnectionState::pending);
    if (used.udpControl) setChannelState(i, Channel::udpControl, ConnectionState::pending);
    if (used.tcpControl) setChannelState(i, Channel::tcpControl, ConnectionState::pending);
}

// True when the data channel is connected or off and at least one configured control channel is
// connected. With data off, UDP control pending and TCP control connected, the result is true;
// with data still pending it is false whatever the control channels say.
bool connectionsReady(NetInstance& i) {
    bool data;
    {
        std::lock_guard lock(i.dataMutex);
        ConnectionState s = i.udpDataState.load();
        data = s == ConnectionState::off || s == ConnectionState::connected;
    }
    // The monitor holds the control lock while it connects and probes, with
    // a channel marked connected until its probe fails: the states are read
    // under the lock. A probe in progress means "not yet" rather than a wait
    // for its answer, so VYOopen keeps to its time-out on a mute camera.
    std::unique_lock lock(i.controlMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    ConnectionState u = i.udpControlState.load();
    ConnectionState t = i.tcpControlState.load();
    bool noneConfigured = u == ConnectionState::off && t == ConnectionState::off;
    return data && (noneConfigured || u == ConnectionState::connected || t == ConnectionState::connected);
}

// The UDP data ports of this process's open handles. A second handle on a
// unicast port would split the first one's stream between them (or, its
// bind refused, wait out the open's time-out), so it is refused at once;
// handles of one multicast group share its port.
struct DataPortClaim {
    uint16_t port;
    std::array<uint8_t, 4> address;
};
std::mutex dataPortsMutex;
std::map<const NetInstance*, DataPortClaim> dataPorts;

bool claimDataPort(const NetInstance& i, const VYO_Config& c) {
    if (!usedChannels(c).udpData) return true;
    DataPortClaim claim{c.udpDataPort, {}};
    std::copy(c.udpDataIpAddr, c.udpDataIpAddr + 4, claim.address.begin());
    std::lock_guard lock(dataPortsMutex);
    for (const auto& [other, held] : dataPorts) {
        const bool oneGroup = isMulticastGroup(claim.address.data()) && held.address == claim.address;
        if (held.port == claim.port && !oneGroup) return false;
    }
    dataPorts.emplace(&i, claim);
    return true;
}

// Once the handle's sockets are closed.
void releaseDataPort(const NetInstance* i) {
    std::lock_guard lock(dataPortsMutex);
    dataPorts.erase(i);
}

void openFailure(NetInstance& i, const char* text, int32_t status) {
    report(i, 3, VYO_EventIdConnectionError, status, text);
}

// Checks the camera once the connections stand: serial number and frame mode.
VYO_Status checkCamera(NetInstance& i, const VYO_Config& c) {
    // A configured serial number of 0 accepts any camera and skips both register reads.
    if (c.serialNumber != 0) {
        uint32_t low = 0, high = 0;
        VYO_Status st = readRegister(i, regs::serialLow, low);
        if (st == VYO_StatusOk) st = readRegister(i, regs::serialHigh, high);
        if (st != VYO_StatusOk) {
            openFailure(i, "VYOopen(): Error in VYOreadRegister", st);
            return VYO_StatusCommunicationError;
        }
        // Each register contributes its low 16 bits: low 0x5678 and high 0x0001 give 0x00015678,
        // which is 87672.
        const uint32_t serial = (low & 0xFFFF) | ((high & 0xFFFF) << 16);
        if (serial != c.serialNumber) {
            openFailure(i, "VYOopen(): Serial number read does not match", static_cast<int32_t>(serial));
            return VYO_StatusDeviceUnreachable;
        }
    }
    // Runs even when the serial check is skipped. Only VYO_StatusNotSupported passes through
    // unchanged; other failures become a communication error.
    VYO_Status st = setFrameMode(i, c.frameMode);
    if (st != VYO_StatusOk) {
        openFailure(i, "VYOopen(): Error in VYOsetFrameMode", st);
        return st == VYO_StatusNotSupported ? VYO_StatusNotSupported : VYO_StatusCommunicationError;
    }
    return VYO_StatusOk;
}

// Undoes a failing open after the monitor was started.
void abandon(NetInstance& i) {
    // The flags go up before the joins, which would otherwise wait for threads that were never
    // told to end. The joinable() tests cover a failure before the data thread was started.
    i.connectionMonitorStop = true;
    i.closing = true; // the data thread, if it started, ends too
    i.frameQueue.interruptWaits();
    if (i.udpDataThread.joinable()) i.udpDataThread.join();
    if (i.connectionMonitorThread.joinable()) i.connectionMonitorThread.join();
}

} // namespace

VYO_Status openHandle(const VYO_Config* config, VYO_Handle* handle) {
    if (config == nullptr || handle == nullptr) return VYO_StatusInvalidParameter;
    *handle = nullptr;
    const VYO_Config& c = *config;
    if ((c.frameQueueLength == 0) != (c.frameQueueMode == 0)) {
        if (c.infoEvent != nullptr)
            c.infoEvent(VYO_EventIdConnectionError, "VYOopen(): Invalid frameQueueLength - frameQueueMode combination");
        return VYO_StatusInvalidParameter;
    }
    if (c.averageWindowLength != 0 && c.infoEvent != nullptr)
        c.infoEvent(VYO_EventIdInformation, "VYOopen(): Averaging is not supported, parameter ignored");
    if (const char* refusal = unusableAddress(c); refusal != nullptr) {
        if (c.infoEvent != nullptr) c.infoEvent(VYO_EventIdConnectionError, refusal);
        return VYO_StatusInvalidParameter;
    }

    auto instance = std::make_unique<NetInstance>();
    NetInstance& i = *instance;
    // Callable from here on, so a callback may use the handle its events
    // carry; closed only once handed out; a failing open retires it again
    // before the record goes.
    publishInstance(i);
    struct Retire {
        NetInstance* record;
        ~Retire() {
            if (record != nullptr) retireInstance(*record);
        }
    } retire{&i};
    try {
        copyConfiguration(i, c);
    } catch (const std::bad_alloc&) {
        return VYO_StatusOutOfMemory;
    }
    if (!claimDataPort(i, c)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "VYOopen(): UDP data port %u is already used by another open handle (only the handles of one "
                      "multicast group share a port)",
                      static_cast<unsigned>(c.udpDataPort));
        report(i, 1, VYO_EventIdConnectionError, 0, text);
        return VYO_StatusInvalidParameter;
    }
    // Released when the open fails from here on, and by the close otherwise.
    struct Unclaim {
        const NetInstance* record;
        ~Unclaim() {
            if (record != nullptr) releaseDataPort(record);
        }
    } unclaim{&i};
    try {
        i.frameQueue.configure(c.frameQueueLength, c.frameQueueMode);
    } catch (...) {
        return VYO_StatusRuntimeError; // the queue array counts as a runtime resource
    }
    try {
        i.connectionMonitorThread = std::thread([&i] { connectionMonitorRunFunction(i); });
    } catch (...) {
        return VYO_StatusRuntimeError;
    }

    const uint32_t start = tickMs();
    bool ready = false;
    while (!ready && tickElapsed(start, tickMs()) < openConnectTimeoutMs) {
        sleepMs(lifecyclePollMs);
        ready = connectionsReady(i);
    }
    VYO_Status st = VYO_StatusOk;
    if (!ready) {
        openFailure(i, "VYOopen(): Timeout, aborting connecting to the device", 0);
        st = VYO_StatusDeviceUnreachable;
    }
    if (st == VYO_StatusOk) st = checkCamera(i, c);
    if (st == VYO_StatusOk && c.udpDataIpAddrLen != 0) {
        try {
            i.udpDataThread = std::thread([&i] { udpDataRunFunction(i); });
        } catch (...) {
            st = VYO_StatusRuntimeError;
        }
    }
    if (st != VYO_StatusOk) {
        abandon(i);
        return st;
    }
    retire.record = nullptr;
    unclaim.record = nullptr;
    handOutInstance(i);
    *handle = instance.release()->handle();
    return VYO_StatusOk;
}

VYO_Status closeHandle(VYO_Handle* handle) {
    if (handle == nullptr || *handle == nullptr) return VYO_StatusInvalidParameter;
    VYO_Status refusal = VYO_StatusInvalidParameter;
    NetInstance* claimed = netHandles().claimForClose(*handle, refusal); // closing from here on
    if (claimed == nullptr) return refusal;
    NetInstance& i = *claimed;
    i.frameQueue.interruptWaits(); // a VYOgetFrame waiting without limit ends now
    auto giveUp = [&](const char* text) {
        report(i, 7, VYO_EventIdFatalError, 0, text);
        netHandles().releaseClose(i);
        return VYO_StatusRuntimeError;
    };
    if (!waitUnused(i, closeWaitMs)) return giveUp("VYOclose(): Handle still in use, timeout");
    try {
        if (i.udpDataThread.joinable()) i.udpDataThread.join();
    } catch (...) {
        return giveUp("VYOclose(): Failed to join udpDataThread");
    }
    try {
        if (i.connectionMonitorThread.joinable()) i.connectionMonitorThread.join();
    } catch (...) {
        return giveUp("VYOclose(): Failed to join connectionMonitorThread");
    }
    // The monitor closed the sockets as it ended: the port is free again.
    releaseDataPort(&i);
    retireInstance(i);
    i.frameQueue.clear();
    delete &i;
    *handle = nullptr;
    return VYO_StatusOk;
}

// True from the start of the monitor thread until it is joined.
bool isRunning(NetInstance& instance) { return instance.connectionMonitorThread.joinable(); }

} // namespace vyo::net
