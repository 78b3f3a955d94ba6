// Everything the Ethernet library keeps for one open camera. The record's
// address is the VYO_Handle handed to the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_queue.h"
#include "common/handle_table.h"
#include "common/info_event.h"
#include "os_socket.h"
#include "common/stream_statistics.h"
#include "vyo/vyo.h"

namespace vyo::net {

// The pause of every waiting loop of the library (an open waiting for its
// connections, a channel waiting for its socket, paced flash pieces).
inline constexpr uint32_t lifecyclePollMs = 22;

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

// The handle's use count, its lock and the closing flag come from HandleUse.
struct NetInstance : HandleUse {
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
// handle they hold open. Exported functions go through enterApi instead.
inline NetInstance* fromHandle(VYO_Handle handle) { return reinterpret_cast<NetInstance*>(handle); }

using vyo::decHandleUseCount;
using vyo::handleUseCount;
using vyo::incHandleUseCount;

// Reports a fixed text at level 15 as information (the entry and exit traces).
void traceCall(NetInstance& instance, const char* function, const char* what);
inline void traceHandleUse(NetInstance& instance, const char* function, const char* what) {
    traceCall(instance, function, what);
}

using NetEntry = HandleEntry<NetInstance>;

// The records of the handles of this process, keyed by their address. A
// closing handle stays to be found (and refused, after its trace); a close
// that gave up leaves it closing.
HandleTable<NetInstance>& netHandles();

// An instance this thread already holds (an outer entry, or the library's
// own thread of that instance).
inline NetEntry enterHeld(NetInstance& instance, const char* function) { return NetEntry::held(instance, function); }
// A handle from the application: checked against the open records.
inline NetEntry enterHandle(VYO_Handle handle, const char* function) { return netHandles().enter(handle, function); }

// Every exported function on a handle: body(NetInstance&) runs only on an
// open handle, entered (and traced as `function`) for the whole call.
template <class Body>
VYO_Status enterApi(VYO_Handle handle, const char* function, Body&& body) noexcept {
    return vyo::enterApi(netHandles(), handle, function, std::forward<Body>(body));
}

// VYOopen publishes a record as soon as it exists (its events carry the
// handle, and a callback may call it) and hands it out when it returns it;
// VYOclose (or the failing VYOopen) retires it before it is freed.
void publishInstance(NetInstance& instance);
inline void handOutInstance(NetInstance& instance) { netHandles().handOut(instance.handle()); }
// Waits until no entry holds the record, then takes it out of the table and
// waits for the entries still tracing on it. The caller frees it.
inline void retireInstance(NetInstance& instance) { netHandles().retire(instance); }

} // namespace vyo::net
