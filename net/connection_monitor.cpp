#include "connection_monitor.h"

#include <new>

#include "channel_state.h"
#include "control_channel.h"
#include "net_report.h"
#include "os_socket.h"
#include "os_time.h"

namespace vyo::net {

namespace {

// Either flag ends the monitor. They are polled between steps; inside a wait for an answer,
// EndWaitsWhenClosing has the same two flags looked at.
bool stopRequested(const NetInstance& i) { return i.connectionMonitorStop.load() || i.closing.load(); }

void info(NetInstance& i, uint8_t level, const char* text) { report(i, level, VYO_EventIdInformation, 0, text); }
void failure(NetInstance& i, const char* text, int code, uint8_t level = 2) {
    report(i, level, VYO_EventIdConnectionError, code, text);
}

// Bytes the address lacks stay zero: an empty one gives 0.0.0.0.
os::Ipv4 firstFour(const AddressCopy& a) {
    os::Ipv4 out{};
    for (std::size_t k = 0; k < 4 && k < a.bytes.size(); ++k) out[k] = a.bytes[k];
    return out;
}

// The exchange takes the handle out in one atomic step, so two callers can't both close it.
void closeIfOpen(std::atomic<SocketHandle>& socket) {
    SocketHandle s = socket.exchange(noSocket);
    if (s != noSocket) os::closeSocket(s);
}

// Opens the data socket under dataMutex; the data thread reads it under the
// same mutex. Reports wait until the mutex is released.
void openDataChannel(NetInstance& i) {
    info(i, 10, "UDP data: Connecting...");
    std::vector<os::Ipv4> locals;
    if (int code = os::localIpv4Addresses(locals); code != 0) {
        failure(i, "UDP data: Error in getaddrinfo", code);
        return;
    }
    struct Failure {
        const char* text;
        int code;
    };
    std::vector<Failure> failures;
    // Room for every report before the socket exists: an allocation failing
    // later would leak the socket.
    failures.reserve(locals.size() + 4);
    bool established = false;
    {
        std::lock_guard lock(i.dataMutex);
        SocketHandle s = os::openUdpSocket();
        if (s == noSocket) {
            failures.push_back({"UDP data: Could not establish connection", os::lastSocketError()});
        } else {
            const os::Ipv4 address = firstFour(i.udpData);
            const bool multicast = isMulticastGroup(address.data());
            // Handles of one group share the port; a unicast port is this handle's alone.
            if (int code = os::setPortUse(s, multicast ? os::PortUse::sharedGroup : os::PortUse::exclusive); code != 0)
                failures.push_back({multicast ? "UDP data: Failed to reuse port number"
                                              : "UDP data: Failed to claim the port for this handle alone",
                                    code});
            if (int code = os::bindIpv4(s, multicast ? nullptr : &address, i.udpData.port); code != 0) {
                failures.push_back({"UDP data: Failed to bind socket", code});
                os::closeSocket(s);
            } else {
                // Joined once bound: Windows refuses a join before the bind.
                if (multicast) {
                    for (const os::Ipv4& local : locals) {
                        if (stopRequested(i)) break;
                        if (int code = os::joinMulticastGroup(s, address, local); code != 0)
                            failures.push_back({"UDP data: Failed to join the multicast group", code});
                    }
                }
                if (int code = os::setReceiveTimeout(s, udpReceiveTimeoutMs); code != 0)
                    failures.push_back({"UDP data: Failed to set timeout", code});
                if (int code = os::setReceiveBuffer(s, udpDataReceiveBufferBytes); code != 0)
                    failures.push_back({"UDP data: Failed to set buffer size", code});
                i.udpDataSocket = s;
                established = true;
            }
        }
    }
    // The state changes after dataMutex, since its trace may call back.
    if (established) setChannelState(i, Channel::udpData, ConnectionState::connected);
    for (const Failure& f : failures) failure(i, f.text, f.code);
    if (established) report(i, 2, VYO_EventIdConnectionEstablished, 0, "UDP data: Connection established");
}

// Puts a just-opened control socket in place and sends the keep-alive
// probe. Answered: the other control channel is given up. Not answered: the
// socket is closed again and the channel is pending. Caller holds controlMutex.
bool probe(NetInstance& i, SocketHandle s, std::atomic<SocketHandle>& socket, Channel channel, Channel other) {
    // Socket and state go in before the probe because transmit and receive choose the channel by
    // exactly these two; without them the probe would end in VYO_StatusNotConnected.
    socket = s;
    setChannelState(i, channel, ConnectionState::connected);
    VYO_Status st;
    try {
        // Lets a closing handle cut the wait for the answer short; the scope ends with the
        // exchange.
        EndWaitsWhenClosing quick;
        st = sendKeepAliveMsg(i);
    } catch (...) {
        // Out of memory: unanswered, so not connected either (an open
        // would otherwise count the channel as standing).
        setChannelState(i, channel, ConnectionState::pending);
        closeIfOpen(socket);
        throw;
    }
    if (st == VYO_StatusOk) {
        // Off makes monitorPass skip the other channel and isConnected accept it, so one control
        // channel is enough.
        setChannelState(i, other, ConnectionState::off);
        return true;
    }
    setChannelState(i, channel, ConnectionState::pending);
    // The exchange may already have dropped the channel and closed this socket; then noSocket is
    // found here and nothing is closed twice.
    closeIfOpen(socket);
    return false;
}

void openUdpControl(NetInstance& i) {
    if (i.udpControlState.load() == ConnectionState::lost)
        report(i, 10, VYO_EventIdConnectionError, 0, "UDP control: connection lost!");
    info(i, 10, "UDP control: Connecting...");
    ControlLock lock(i);
    SocketHandle s = os::openUdpSocket();
    if (s == noSocket) {
        failure(i, "UDP control: Could not establish connection", os::lastSocketError());
        return;
    }
    // The replies' port is this handle's alone: another socket on it would take the camera's answers.
    if (int code = os::setPortUse(s, os::PortUse::exclusive); code != 0)
        failure(i, "UDP control: Failed to claim the port for this handle alone", code);
    const os::Ipv4 local = firstFour(i.udpControlIn);
    if (int code = os::bindIpv4(s, &local, i.udpControlIn.port); code != 0) {
        os::closeSocket(s);
        failure(i, "UDP control: Failed to bind socket", code);
        return;
    }
    if (int code = os::setReceiveTimeout(s, udpReceiveTimeoutMs); code != 0)
        failure(i, "UDP control: Failed to set timeout", code);
    if (int code = os::setReceiveBuffer(s, udpReceiveBufferBytes); code != 0)
        failure(i, "UDP control: Failed to set buffer size", code);
    if (probe(i, s, i.udpControlSocket, Channel::udpControl, Channel::tcpControl))
        report(i, 2, VYO_EventIdConnectionEstablished, 0, "UDP control: Connection established");
    else
        failure(i, "UDP control: Connection FAILED", 0);
}

void openTcpControl(NetInstance& i) {
    if (i.tcpControlState.load() == ConnectionState::lost)
        report(i, 10, VYO_EventIdConnectionError, 0, "TCP control: Connection lost!");
    info(i, 10, "TCP control: Connecting...");
    ControlLock lock(i);
    SocketHandle s = os::openTcpSocket();
    if (s == noSocket) {
        failure(i, "TCP control: Could not create socket for connection", os::lastSocketError());
        return;
    }
    if (int code = os::setNonBlocking(s); code != 0) {
        os::closeSocket(s);
        failure(i, "TCP control: Could not set connection to non blocking", code);
        return;
    }
    int code = os::connectIpv4(s, firstFour(i.tcpDevice), i.tcpDevice.port);
    if (code != 0 && !os::isInProgressError(code)) {
        os::closeSocket(s);
        failure(i, os::isConnectionRefused(code) ? "TCP control: Could not connect connection: connection refused"
                                                 : "TCP control: Could not connect connection",
                code);
        return;
    }
    if (code != 0) { // in progress: wait for the outcome
        os::Readiness r = os::waitConnected(s, tcpConnectWaitMs);
        if (r == os::Readiness::timeout) {
            os::closeSocket(s);
            failure(i, "TCP control: Connection timeout (select write)", 0);
            return;
        }
        // Ended also means "failed": the socket's pending error tells which.
        int pending = r == os::Readiness::ready ? os::pendingError(s) : os::lastSocketError();
        if (r != os::Readiness::ready || pending != 0) {
            os::closeSocket(s);
            // A refusal is told apart: nothing listens there, which no waiting mends.
            failure(i,
                    os::isConnectionRefused(pending) ? "TCP control: Connecting failed (select write): connection refused"
                                                     : "TCP control: Connecting failed (select write)",
                    pending);
            return;
        }
    }
    // Only the first connection sets the interval. A channel goes back to
    // pending after an unanswered probe too, which must not undo the
    // application's interval on a later reconnection.
    if (!i.tcpControlConnectedOnce) i.keepAliveMsgInterval = 2.0f;
    if (probe(i, s, i.tcpControlSocket, Channel::tcpControl, Channel::udpControl)) {
        i.tcpControlConnectedOnce = true;
        report(i, 2, VYO_EventIdConnectionEstablished, 0, "TCP control: Connection established");
    } else {
        failure(i, "TCP control: Connection FAILED", 0);
    }
}

bool keepAliveDue(NetInstance& i) {
    // The signed difference survives the wrap of the tick counter: due at 0xFFFFFFF0 and now 0x10
    // gives 32, so it is due. At the very due tick it is 0 and not yet due.
    return static_cast<int32_t>(tickMs() - i.keepAliveDueTime.load()) > 0;
}

void keepAlive(NetInstance& i) {
    bool connected = false;
    {
        NetEntry entry = enterHeld(i, "VYOisConnected"); // traced as the application's call is
        connected = entry.entered() && isConnected(i);
    }
    if (!connected || !(i.keepAliveMsgInterval.load() > 0.0f) || !keepAliveDue(i)) return;
    VYO_Status st;
    {
        ControlLock lock(i);
        EndWaitsWhenClosing quick;
        st = sendKeepAliveMsg(i);
    }
    if (st == VYO_StatusOk) {
        info(i, 10, ".");
    } else {
        i.keepAliveDueTime = tickMs() + keepAliveRetryMs; // before the report, which may take its time
        report(i, 10, VYO_EventIdGenericError, st, "Failed to send keep-alive-message");
    }
}

void monitorPass(NetInstance& i) {
    // Asked again before each step, since opening a channel can take seconds.
    if (stopRequested(i)) return;
    // Not off but without a socket covers both a channel never opened yet and one that was lost or
    // whose probe failed.
    if (i.udpDataState.load() != ConnectionState::off && i.udpDataSocket.load() == noSocket) openDataChannel(i);
    if (stopRequested(i)) return;
    // UDP control goes first: if its probe is answered, the TCP channel is off by the time it is
    // looked at below and isn't tried.
    if (i.udpControlState.load() != ConnectionState::off && i.udpControlSocket.load() == noSocket) openUdpControl(i);
    if (stopRequested(i)) return;
    if (i.tcpControlState.load() != ConnectionState::off && i.tcpControlSocket.load() == noSocket) openTcpControl(i);
    if (stopRequested(i)) return;
    keepAlive(i);
}

void closeChannels(NetInstance& i) {
    {
        // Waits for a running exchange to end, so no socket is closed under it.
        ControlLock lock(i);
        if (SocketHandle s = i.udpControlSocket.load(); s != noSocket) {
            // If the close fails, handle and state stay as they are. A channel without a socket is
            // passed over and keeps its state, pending for instance.
            if (int code = os::closeSocket(s); code != 0) {
                failure(i, "UDP control: Connection close FAILED", code);
            } else {
                i.udpControlSocket = noSocket;
                setChannelState(i, Channel::udpControl, ConnectionState::closed);
                info(i, 2, "UDP control: Connection closed");
            }
        }
        if (SocketHandle s = i.tcpControlSocket.load(); s != noSocket) {
            // Ends both directions of the connection first; a failure here is reported and the
            // close still follows.
            if (int code = os::shutdownSocket(s); code != 0) failure(i, "TCP control: Connection shutdown FAILED", code);
            if (int code = os::closeSocket(s); code != 0) {
                failure(i, "TCP control: Connection close FAILED", code);
            } else {
                i.tcpControlSocket = noSocket;
                setChannelState(i, Channel::tcpControl, ConnectionState::closed);
                info(i, 2, "TCP control: Connection closed");
            }
        }
    }
    // The outcome is carried out of the locked block in these two, because reports and state
    // changes must not happen under dataMutex.
    int code = 0;
    bool closed = false;
    {
        std::lock_guard lock(i.dataMutex);
        if (SocketHandle s = i.udpDataSocket.load(); s != noSocket) {
            code = os::closeSocket(s);
            if (code == 0) {
                i.udpDataSocket = noSocket;
                closed = true;
            }
        }
    }
    if (closed) setChannelState(i, Channel::udpData, ConnectionState::closed);
    if (code != 0) failure(i, "UDP data: Connection close FAILED", code);
    if (closed) info(i, 2, "UDP data: Connection closed");
}

} // namespace

VYO_Status sendKeepAliveMsg(NetInstance& instance) {
    NetEntry entry = enterHeld(instance, "sendKeepAliveMsg");
    if (!entry.entered()) return entry.status();
    ControlRequestFields req;
    req.command = command::keepAlive;
    // An answered request moves keepAliveDueTime.
    return exchangeRequest(instance, req, nullptr);
}

// Off counts as satisfied because the channel isn't in use: data and UDP control connected with
// TCP off gives true. Pending, lost and closed give false.
bool isConnected(NetInstance& instance) {
    auto satisfied = [](ConnectionState s) { return s == ConnectionState::off || s == ConnectionState::connected; };
    return satisfied(instance.udpDataState.load()) && satisfied(instance.udpControlState.load()) &&
           satisfied(instance.tcpControlState.load());
}

void connectionMonitorRunFunction(NetInstance& i) {
    traceCall(i, "connectionMonitorRunFunction", "incHandleUseCount");
    if (incHandleUseCount(i) != VYO_StatusOk) return;
    nameThisThread("vyo-net-monitor");
    info(i, 10, "ConnectionMonitorThread started");
    // Each successful start is matched by one stop (Windows counts them): a
    // monitor stopped before the start succeeded must not stop the
    // application's own use of the socket library.
    bool socketLibraryStarted = false;
    while (!stopRequested(i)) {
        int code = os::socketLibraryStart();
        socketLibraryStarted = code == 0;
        if (socketLibraryStarted) break;
        failure(i, "Error in WSAStartup", code);
        sleepMs(lifecyclePollMs);
    }
    i.keepAliveDueTime = keepAliveDueAfter(tickMs(), i.keepAliveMsgInterval.load());
    while (!stopRequested(i)) {
        sleepMs(monitorPassMs);
        // Out of memory (for a message or a buffer) costs this pass only: the
        // next one tries again, as after any failed attempt, instead of the
        // exception ending the application's process.
        try {
            monitorPass(i);
        } catch (const std::bad_alloc&) {
            report(i, 1, VYO_EventIdOutOfMemoryError, 0, "Connection monitor: Could not allocate");
        }
    }
    closeChannels(i);
    if (socketLibraryStarted) os::socketLibraryStop();
    traceCall(i, "connectionMonitorRunFunction", "decHandleUseCount");
    decHandleUseCount(i);
    info(i, 10, "ConnectionMonitorThread terminated");
}

} // namespace vyo::net
