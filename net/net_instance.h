// Everything the Ethernet library keeps for one open camera. The record's
// address is the VYO_Handle handed to the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_queue.h"
#include "info_event.h"
#include "os_socket.h"
#include "stream_statistics.h"
#include "vyo/vyo.h"

namespace vyo::net {

enum class ConnectionState : uint8_t {
    off = 0,        // not configured, or given up for the other control channel
    pending = 1,    // configured, not yet connected
    lost = 2,       // the socket failed and was closed
    connected = 16,
    closed = 255,   // closed by the ending connection monitor
};

// 4 for 4-byte addresses, 6 for 16-byte ones, 0 otherwise.
inline uint8_t ipVersionForLength(std::size_t length) { return length == 4 ? 4 : length == 16 ? 6 : 0; }

// A copy of one configured address; empty when not configured.
struct AddressCopy {
    std::vector<uint8_t> bytes;
    uint8_t ipVersion = 0;
    uint16_t port = 0;
    bool present() const { return !bytes.empty(); }
};

struct NetInstance {
    // Guards handleUseCount only; the innermost lock.
    std::mutex handleMutex;
    uint32_t handleUseCount = 0;
    // Written once by VYOclose; every entry is refused from then on.
    std::atomic<bool> closing{false};

    std::mutex dataMutex; // the data socket while it is opened, read or closed
    std::atomic<SocketHandle> udpDataSocket{noSocket};

    std::mutex controlMutex; // one whole control transaction, a reconnect, a flash transfer
    // The thread holding controlMutex, so a flash progress callback (which
    // runs under it) calling a control function of its own handle is refused
    // instead of locking itself up.
    std::atomic<std::thread::id> controlOwner{};
    std::atomic<SocketHandle> tcpControlSocket{noSocket};
    std::atomic<SocketHandle> udpControlSocket{noSocket};
    // A UDP exchange failed after its request went out: its answer may still
    // come, on this socket or a reopened one of the same port, and would be
    // taken for a later request's. The next exchange brings the channel back
    // in step first. Changed under controlMutex.
    std::atomic<bool> udpControlOutOfStep{false};

    std::thread udpDataThread;
    std::thread connectionMonitorThread;
    std::atomic<bool> connectionMonitorStop{false};
    bool tcpControlConnectedOnce = false; // the connection monitor's own

    AddressCopy udpData;
    AddressCopy udpControlOut;
    AddressCopy udpControlIn;
    AddressCopy tcpDevice; // port = tcpControlPort
    uint16_t tcpDataPort = 0; // kept, never used

    InfoSink info; // infoEvent, infoEventEx, verbosity and this handle
    VYO_FrameArrivedCallback frameArrived = nullptr;
    VYO_FrameArrivedExCallback frameArrivedEx = nullptr;
    FrameQueue frameQueue;
    StreamCounters stream; // the data thread counts, any thread reads or resets

    std::atomic<float> keepAliveMsgInterval{0.0f}; // seconds
    std::atomic<uint32_t> keepAliveDueTime{0};     // millisecond tick
    std::atomic<uint8_t> controlCrcEnabled{0};

    std::atomic<ConnectionState> udpDataState{ConnectionState::off};
    std::atomic<ConnectionState> udpControlState{ConnectionState::off};
    std::atomic<ConnectionState> tcpControlState{ConnectionState::off};

    VYO_Handle handle() { return reinterpret_cast<VYO_Handle>(this); }
};

// The record a handle names, without any check: for tests that look inside a
// handle they hold open. Exported functions go through onInstance instead.
inline NetInstance* fromHandle(VYO_Handle handle) { return reinterpret_cast<NetInstance*>(handle); }

// VYO_StatusIllegalOperation when closing; else counts one more user.
VYO_Status incHandleUseCount(NetInstance& instance);
void decHandleUseCount(NetInstance& instance);
uint32_t handleUseCount(NetInstance& instance);

// Reports a fixed text at level 15 as information (the entry and exit traces).
void traceCall(NetInstance& instance, const char* function, const char* what);

// A function name for HandleEntry that enters without traces: multi-step
// functions hold the handle over calls that trace themselves.
inline constexpr const char* noTrace = nullptr;

// The entry pattern of every function on an open handle: trace and enter on
// construction, trace and leave on destruction. Check entered() (or status())
// before doing the work.
class HandleEntry {
public:
    // An instance this thread already holds (an outer entry, or the
    // library's own thread of that instance).
    HandleEntry(NetInstance& instance, const char* function);
    // A handle from the application: entered only when it names an open
    // record of this process (VYO_StatusInvalidParameter otherwise), so a
    // closed or never-issued handle is never read.
    HandleEntry(VYO_Handle handle, const char* function);
    ~HandleEntry();
    HandleEntry(const HandleEntry&) = delete;
    HandleEntry& operator=(const HandleEntry&) = delete;
    bool entered() const { return status_ == VYO_StatusOk; }
    VYO_Status status() const { return status_; }
    NetInstance& instance() const { return *instance_; }

private:
    NetInstance* instance_ = nullptr;
    const char* function_;
    VYO_Status status_ = VYO_StatusInvalidParameter;
};

// Every exported function on a handle: body(NetInstance&) runs only on an
// open handle, entered (and traced as `function`) for the whole call.
template <class Body>
VYO_Status onInstance(VYO_Handle handle, const char* function, Body&& body) {
    HandleEntry entry(handle, function);
    if (!entry.entered()) return entry.status();
    return body(entry.instance());
}

// The records of the open handles of this process. A record is published
// when VYOopen hands out its handle and retired by VYOclose before it is
// freed; only one VYOclose at a time works on a record.
void publishInstance(NetInstance& instance);
// The open record for a VYOclose, which it alone holds until it retires it
// or gives up (releaseClose). nullptr with VYO_StatusInvalidParameter when
// the handle is not open, VYO_StatusIllegalOperation while another VYOclose
// works on it.
NetInstance* claimForClose(VYO_Handle handle, VYO_Status& refusal);
void releaseClose(NetInstance& instance);
// Waits until no entry holds the record, then takes it out of the set, so no
// entry can find it afterwards. The caller frees it.
void retireInstance(NetInstance& instance);

} // namespace vyo::net
