/*
 * Sends control requests to the camera and matches the answers to them, over UDP when that channel
 * is connected and otherwise over TCP. A transaction enters the handle, takes the control lock,
 * builds the message, clears leftover input, transmits, and then receives and checks the response.
 * The socket helpers at the bottom of this path report their failures, and those that make a
 * channel unusable also close its socket and mark it lost. A failed UDP exchange leaves
 * udpControlOutOfStep set, and the next request first has to clear it with a keep-alive. An
 * accepted answer moves keepAliveDueTime forward.
 */
#include "control_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "channel_state.h"
#include "net_report.h"
#include "os_socket.h"
#include "common/os_time.h"

namespace vyo::net {

namespace {

// How long until deadline; 0 once it has passed. Wrap-safe.
uint32_t remainingMs(uint32_t deadline) {
    // The tick is read once: with a second reading for the subtraction, the clock could pass the
    // deadline in between and the result would wrap to a huge wait. Unsigned arithmetic carries
    // over the wrap: now = 0xFFFFFFF6 and deadline = 5 give 15 ms.
    uint32_t now = tickMs();
    return tickReached(now, deadline) ? 0 : deadline - now;
}

// Under an EndWaitsWhenClosing, a wait for the camera's answer looks this
// often whether the handle is closing or its open was given up.
constexpr uint32_t closingCheckMs = 50;
// Per thread, so a guard on one thread leaves the waits of other threads on the same handle at
// their full length.
thread_local bool endWaitsOnClose = false;

bool givingUp(const NetInstance& i) { return i.closing.load() || i.connectionMonitorStop.load(); }

// Without the guard this is one plain wait. With it the wait is cut into slices, and giving up is
// returned as an ordinary timeout, so callers need no extra case.
os::Readiness waitForAnswer(const NetInstance& i, SocketHandle s, uint32_t deadline) {
    if (!endWaitsOnClose) return os::waitReadable(s, remainingMs(deadline));
    for (;;) {
        const uint32_t left = remainingMs(deadline);
        const os::Readiness r = os::waitReadable(s, std::min(left, closingCheckMs));
        // A slice that timed out ends the wait if it was the last one or the handle is giving up.
        // With 120 ms left the slices are 50, 50 and 20 ms. The flags are looked at after the
        // slice, so an answer arriving within it is still delivered.
        if (r != os::Readiness::timeout || left <= closingCheckMs || givingUp(i)) return r;
    }
}

// Callers pass error 0 when there is no system error to show, as after a time-out.
void reportFailure(NetInstance& instance, const char* text, int error) {
    report(instance, 10, VYO_EventIdConnectionError, error, text);
}

// A failing control socket is closed and its channel marked lost; the
// connection monitor then reopens it.
void dropChannel(NetInstance& instance, Channel channel) {
    std::atomic<SocketHandle>& socket =
        channel == Channel::udpControl ? instance.udpControlSocket : instance.tcpControlSocket;
    // The exchange hands the socket to one caller only. A second thread dropping the same channel
    // gets noSocket and does not close a descriptor number that may already belong to something
    // else.
    SocketHandle s = socket.exchange(noSocket);
    if (s != noSocket) os::closeSocket(s);
    setChannelState(instance, channel, ConnectionState::lost);
}

// Both are tested because dropChannel clears the socket before it changes the state, so for a
// moment a channel can read as connected with no socket.
bool udpConnected(NetInstance& i) {
    return i.udpControlState.load() == ConnectionState::connected && i.udpControlSocket.load() != noSocket;
}
bool tcpConnected(NetInstance& i) {
    return i.tcpControlState.load() == ConnectionState::connected && i.tcpControlSocket.load() != noSocket;
}

os::Ipv4 cameraUdpAddress(const NetInstance& i) {
    os::Ipv4 a{};
    // The loop is bounded by the source as well as by the four bytes of the address; bytes the
    // source lacks stay zero.
    for (std::size_t k = 0; k < 4 && k < i.udpControlOut.bytes.size(); ++k) a[k] = i.udpControlOut.bytes[k];
    return a;
}

// Sends at once and waits for writability only when the socket is full, up
// to the deadline: a ready socket costs one call, and a full one is noticed
// as soon as it drains rather than after a fixed sleep.
VYO_Status transmitUdp(NetInstance& instance, std::span<const uint8_t> message, uint32_t timeoutMs) {
    const char* text = "UDP control: Error in transmit()";
    SocketHandle s = instance.udpControlSocket.load();
    const os::Ipv4 camera = cameraUdpAddress(instance);
    // Set once, so all retries of this datagram share one time-out.
    const uint32_t deadline = tickMs() + timeoutMs;
    for (;;) {
        long n = os::sendTo(s, message.data(), message.size(), camera, instance.udpControlOut.port);
        if (n == static_cast<long>(message.size())) return VYO_StatusOk;
        // The error is fetched right after the call, before another socket call can overwrite it.
        // A short count carries no error and is handled as a failure below, since a datagram
        // cannot be continued by a second send.
        const int error = n < 0 ? os::lastSocketError() : 0;
        if (n >= 0 || !os::isTimeoutError(error)) {
            reportFailure(instance, text, error);
            // A message too long for one datagram says nothing about the
            // socket: keep the channel instead of reconnecting it.
            if (!os::isMessageTooLong(error)) dropChannel(instance, Channel::udpControl);
            return VYO_StatusDeviceUnreachable;
        }
        os::Readiness r = os::waitWritable(s, remainingMs(deadline));
        if (r != os::Readiness::ready) {
            // A full socket or a failed wait: reported, but the socket stays.
            reportFailure(instance, text, r == os::Readiness::failed ? os::lastSocketError() : 0);
            return VYO_StatusDeviceUnreachable;
        }
    }
}

VYO_Status transmitTcp(NetInstance& instance, std::span<const uint8_t> message, uint32_t timeoutMs) {
    const char* text = "TCP control: Error in transmit()";
    SocketHandle s = instance.tcpControlSocket.load();
    std::size_t done = 0;
    uint32_t deadline = tickMs() + timeoutMs;
    // A stream socket may take part of the message. If 60 of 100 bytes go out, done is 60 and the
    // next call offers the remaining 40.
    while (done < message.size()) {
        long n = os::sendBytes(s, message.data() + done, message.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = tickMs() + timeoutMs; // each piece has its own time-out
            continue;
        }
        int error = n < 0 ? os::lastSocketError() : 0;
        if (n == 0 || os::isTimeoutError(error)) {
            // Nothing moved: wait until the socket takes more, up to the deadline.
            os::Readiness r = os::waitWritable(s, remainingMs(deadline));
            if (r == os::Readiness::ready) continue;
            error = r == os::Readiness::failed ? os::lastSocketError() : 0;
        }
        reportFailure(instance, text, error);
        // Dropped even after a mere time-out, unlike UDP: part of the message may already be in
        // the stream, and the next request would be read as its continuation.
        dropChannel(instance, Channel::tcpControl);
        return VYO_StatusDeviceUnreachable;
    }
    return VYO_StatusOk;
}

VYO_Status receiveUdp(NetInstance& instance, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) {
    const char* text = "UDP control: Error in receive()";
    SocketHandle s = instance.udpControlSocket.load();
    const os::Ipv4 camera = cameraUdpAddress(instance);
    const uint32_t deadline = tickMs() + timeoutMs;
    for (;;) {
        os::Readiness r = waitForAnswer(instance, s, deadline);
        if (r != os::Readiness::ready) {
            // A time-out keeps the socket open. The camera may just be slow, and
            // receiveUdpResponse marks the channel out of step so that a late answer is dealt
            // with.
            reportFailure(instance, text, r == os::Readiness::failed ? os::lastSocketError() : 0);
            return VYO_StatusDeviceUnreachable;
        }
        os::Ipv4 from{};
        uint16_t fromPort = 0;
        // *length still holds the buffer's capacity here. It is overwritten only when a datagram
        // is accepted, so a small foreign datagram does not shrink the room for the next one.
        long n = os::receiveFrom(s, buffer, *length, &from, &fromPort);
        if (n < 0) {
            int error = os::lastSocketError();
            // The socket was reported readable but had nothing to read; wait again under the same
            // deadline.
            if (os::isTimeoutError(error)) continue;
            reportFailure(instance, text, error);
            dropChannel(instance, Channel::udpControl);
            return VYO_StatusDeviceUnreachable;
        }
        // Only the camera answers; anything else on this port is dropped,
        // and a steady stream of it must not hold the call past its deadline.
        if (from != camera || fromPort != instance.udpControlOut.port) {
            if (remainingMs(deadline) != 0) continue;
            reportFailure(instance, text, 0);
            return VYO_StatusDeviceUnreachable;
        }
        *length = static_cast<uint32_t>(n);
        return VYO_StatusOk;
    }
}

VYO_Status receiveTcp(NetInstance& instance, uint8_t* buffer, uint32_t length, uint32_t timeoutMs) {
    const char* text = "TCP control: Error in receive()";
    SocketHandle s = instance.tcpControlSocket.load();
    uint32_t got = 0;
    uint32_t deadline = tickMs() + timeoutMs;
    while (got < length) {
        int error = 0;
        os::Readiness r = waitForAnswer(instance, s, deadline);
        if (r == os::Readiness::ready) {
            long n = os::receiveBytes(s, buffer + got, length - got);
            if (n > 0) {
                got += static_cast<uint32_t>(n);
                // The time-out restarts with every piece, so it limits the silence between pieces
                // and not the whole call, which can last longer than timeoutMs.
                deadline = tickMs() + timeoutMs;
                continue;
            }
            // A closed peer reads 0 at once; pause instead of spinning until the deadline.
            if (n == 0 && remainingMs(deadline) != 0) {
                sleepMs(lifecyclePollMs);
                continue;
            }
            if (n < 0) {
                error = os::lastSocketError();
                // Nothing to read after all: wait again while time is left. Other errors fall
                // through to the failure below.
                if (os::isTimeoutError(error) && remainingMs(deadline) != 0) continue;
            }
        } else if (r == os::Readiness::failed) {
            error = os::lastSocketError();
        }
        // Time-outs, waits ended early by closing, and a peer still closed at the deadline arrive
        // here with error 0. The channel is dropped in each case, because a response may be half
        // read and its remaining bytes would be taken for the next header.
        reportFailure(instance, text, error);
        dropChannel(instance, Channel::tcpControl);
        return VYO_StatusDeviceUnreachable;
    }
    return VYO_StatusOk;
}

} // namespace

// The former value is kept so that guards can nest: an inner one restores true and the outer one
// stays in force. The flag belongs to the thread, so a guard must be destroyed on the thread that
// created it.
EndWaitsWhenClosing::EndWaitsWhenClosing() : previous_(endWaitsOnClose) { endWaitsOnClose = true; }
EndWaitsWhenClosing::~EndWaitsWhenClosing() { endWaitsOnClose = previous_; }

uint32_t keepAliveDueAfter(uint32_t now, float intervalSeconds) {
    double ms = std::trunc(static_cast<double>(intervalSeconds) * 1000.0);
    // The limits keep the conversion to int32_t defined, since casting a double outside its range
    // is undefined. An interval of 2.5 s adds 2500; one of -1 s gives a tick 1000 ms in the past,
    // because the unsigned addition wraps.
    if (!(ms > -2147483648.0)) ms = -2147483648.0; // also NaN
    if (ms > 2147483647.0) ms = 2147483647.0;
    return now + static_cast<uint32_t>(static_cast<int32_t>(ms));
}

VYO_Status transmit(NetInstance& instance, std::span<const uint8_t> message, uint32_t timeoutMs) {
    // An empty message succeeds even when no channel is connected.
    if (message.empty()) return VYO_StatusOk;
    if (udpConnected(instance)) return transmitUdp(instance, message, timeoutMs);
    if (tcpConnected(instance)) return transmitTcp(instance, message, timeoutMs);
    return VYO_StatusNotConnected;
}

VYO_Status receive(NetInstance& instance, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) {
    if (length == nullptr) return VYO_StatusInvalidParameter;
    if (*length == 0) return VYO_StatusOk;
    if (udpConnected(instance)) return receiveUdp(instance, buffer, length, timeoutMs);
    // TCP takes the length by value: success means exactly that many bytes arrived, so *length is
    // already right.
    if (tcpConnected(instance)) return receiveTcp(instance, buffer, *length, timeoutMs);
    return VYO_StatusNotConnected;
}

namespace {

// One datagram holds the whole response. Anything but an accepted answer, or
// the camera's refusal of this very command, leaves the channel out of step:
// the answer to this request may still be on its way.
VYO_Status receiveUdpResponse(NetInstance& instance, const UdpAnswerExpectation& expected,
                              std::vector<uint8_t>* payload, uint32_t timeoutMs, HeaderCheck& check) {
    uint8_t datagram[udpControlReceiveBuffer];
    uint32_t size = sizeof datagram;
    VYO_Status st = receive(instance, datagram, &size, timeoutMs);
    if (st == VYO_StatusOk) {
        check = checkUdpResponse(std::span<const uint8_t>(datagram, size), expected);
        st = check.status;
    }
    // receive has narrowed size to the datagram's real length, so the copy stops at the end of the
    // datagram and not of the buffer. A payload the caller gave no place for is an error, which
    // also puts the channel out of step.
    if (st == VYO_StatusOk && check.payloadLength != 0) {
        if (payload == nullptr) st = VYO_StatusInvalidParameter;
        else payload->assign(datagram + controlHeaderSize, datagram + size);
    }
    if (st != VYO_StatusOk && !(check.cameraStatus && check.command == expected.command))
        instance.udpControlOutOfStep = true;
    return st;
}

// The header, then as many payload bytes as it announces.
VYO_Status receiveTcpResponse(NetInstance& instance, uint8_t expectedCommand, std::vector<uint8_t>* payload,
                              uint32_t timeoutMs, HeaderCheck& check) {
    uint8_t header[controlHeaderSize];
    uint32_t size = controlHeaderSize;
    VYO_Status st = receive(instance, header, &size, timeoutMs);
    if (st != VYO_StatusOk) return st;
    const TcpHeaderVerdict verdict =
        checkTcpResponseHeader(std::span<const uint8_t, controlHeaderSize>(header, controlHeaderSize), expectedCommand);
    check = verdict.check;
    // Once the position in the stream is lost, no later byte can be trusted to start a header;
    // closing the connection discards them all.
    if (verdict.resynchronise) dropChannel(instance, Channel::tcpControl); // start the stream afresh
    if (check.status != VYO_StatusOk) return check.status;
    if (check.payloadLength == 0) return VYO_StatusOk;
    // Read even when not asked for, so the next response starts in step.
    std::vector<uint8_t> discard;
    std::vector<uint8_t>& block = payload != nullptr ? *payload : discard;
    // Sized beforehand because receive writes straight into the vector's storage. This second
    // receive has a time-out of its own, separate from the header's.
    block.resize(check.payloadLength);
    uint32_t want = check.payloadLength;
    st = receive(instance, block.data(), &want, timeoutMs);
    if (st != VYO_StatusOk) {
        block.clear();
        return st;
    }
    // The payload has been consumed by now, so the stream is in step although the caller is told
    // that a payload vector was needed.
    return payload == nullptr ? VYO_StatusInvalidParameter : VYO_StatusOk;
}

} // namespace

VYO_Status receiveControlResponse(NetInstance& instance, uint8_t expectedCommand, std::vector<uint8_t>* payload,
                                  uint32_t* payloadLength, uint32_t timeoutMs) {
    return receiveControlResponse(instance, UdpAnswerExpectation{expectedCommand}, payload, payloadLength, timeoutMs);
}

VYO_Status receiveControlResponse(NetInstance& instance, const UdpAnswerExpectation& expected,
                                  std::vector<uint8_t>* payload, uint32_t* payloadLength, uint32_t timeoutMs) {
    // Refused before anything is read, so the response stays in the socket.
    if (payloadLength == nullptr) return VYO_StatusInvalidParameter;
    *payloadLength = 0;
    if (payload != nullptr) payload->clear();
    HeaderCheck check;
    // This status stands if neither channel is connected.
    VYO_Status st = VYO_StatusNotConnected;
    if (udpConnected(instance)) st = receiveUdpResponse(instance, expected, payload, timeoutMs, check);
    else if (tcpConnected(instance)) st = receiveTcpResponse(instance, expected.command, payload, timeoutMs, check);
    if (st != VYO_StatusOk) {
        if (payload != nullptr) payload->clear();
        return st;
    }
    *payloadLength = check.payloadLength;
    // Any accepted answer postpones the next keep-alive by a full interval: at tick 10000 with 2.5
    // s it becomes due at 12500. A failed exchange returns earlier and leaves the due time alone.
    instance.keepAliveDueTime = keepAliveDueAfter(tickMs(), instance.keepAliveMsgInterval.load());
    return VYO_StatusOk;
}

VYO_Status buildRequest(NetInstance& instance, ControlRequestFields req, std::vector<uint8_t>& out) {
    // req is the function's own copy, so the caller's fields stay unchanged. Its reply pointer
    // refers to this local and must not be used after the return.
    ReplyAddress reply{instance.udpControlIn.bytes, instance.udpControlIn.port};
    req.crcEnabled = instance.controlCrcEnabled.load() != 0;
    req.reply = instance.udpControlState.load() == ConnectionState::connected ? &reply : nullptr;
    return buildControlMessage(req, out);
}

namespace {

// This removes only what has already arrived. Answers still under way are the reason for the
// out-of-step flag.
void discardStaleInput(NetInstance& instance) {
    if (udpConnected(instance)) os::discardPending(instance.udpControlSocket.load(), true);
    else if (tcpConnected(instance)) os::discardPending(instance.tcpControlSocket.load(), false);
}

// The flag counts only while UDP is connected; it does not hold up requests sent over TCP.
bool udpOutOfStep(NetInstance& instance) { return udpConnected(instance) && instance.udpControlOutOfStep.load(); }

// After a keep-alive went out on a channel out of step: everything up to its
// answer is dropped. The camera answers in the order it was asked, so what
// answers earlier requests comes before it.
VYO_Status awaitKeepAliveAnswer(NetInstance& instance, uint32_t timeoutMs) {
    // One deadline covers the whole series, so a run of stale answers cannot prolong the wait.
    const uint32_t deadline = tickMs() + timeoutMs;
    int32_t dropped = 0;
    for (;;) {
        uint8_t datagram[udpControlReceiveBuffer];
        uint32_t size = sizeof datagram;
        VYO_Status st = receive(instance, datagram, &size, remainingMs(deadline));
        // The flag stays set on failure, so the next request tries to resynchronise again.
        if (st != VYO_StatusOk) return st;
        if (checkUdpResponse(std::span<const uint8_t>(datagram, size), {command::keepAlive}).status == VYO_StatusOk)
            break;
        ++dropped;
    }
    // Reached only after the keep-alive's own answer. With two late answers ahead of it, dropped
    // is 2 and the third datagram ends the loop.
    instance.udpControlOutOfStep = false;
    instance.keepAliveDueTime = keepAliveDueAfter(tickMs(), instance.keepAliveMsgInterval.load());
    if (dropped == 0) report(instance, 10, VYO_EventIdInformation, 0, "UDP control: Resynchronised, no stale answer");
    else report(instance, 10, VYO_EventIdInformation, dropped, "UDP control: Resynchronised, stale answers dropped");
    return VYO_StatusOk;
}

} // namespace

VYO_Status bringInStep(NetInstance& instance) {
    discardStaleInput(instance);
    // TCP and a UDP channel in step are finished here, with nothing sent.
    if (!udpOutOfStep(instance)) return VYO_StatusOk;
    std::vector<uint8_t> keepAlive;
    VYO_Status st = buildRequest(instance, ControlRequestFields{.command = command::keepAlive}, keepAlive);
    // Each step runs only if the one before it succeeded. Sending and waiting have separate
    // time-outs, which come on top of those of the request that follows.
    if (st == VYO_StatusOk) st = transmit(instance, keepAlive, controlTimeoutMs);
    if (st == VYO_StatusOk) st = awaitKeepAliveAnswer(instance, controlTimeoutMs);
    return st;
}

VYO_Status controlTransaction(NetInstance& instance, const char* traceName, const ControlRequestFields& req,
                              std::vector<uint8_t>* responsePayload, bool* sent) {
    if (sent != nullptr) *sent = false;
    // Declared before the lock and therefore destroyed after it: controlMutex is released before
    // the handle is left.
    NetEntry entry = enterHeld(instance, traceName);
    if (!entry.entered()) return entry.status();
    // Tested before locking, so a thread that already holds controlMutex gets an error instead of
    // waiting for itself.
    if (ControlLock::heldByThisThread(instance)) return VYO_StatusIllegalOperation;
    ControlLock lock(instance);
    return exchangeRequest(instance, req, responsePayload, sent);
}

VYO_Status exchangeRequest(NetInstance& instance, const ControlRequestFields& req,
                           std::vector<uint8_t>* responsePayload, bool* sent) {
    // Cleared first, so every early return below reports the request as not sent.
    if (sent != nullptr) *sent = false;
    std::vector<uint8_t> message;
    // Built before the channel is touched: a request that cannot be built causes no traffic.
    VYO_Status st = buildRequest(instance, req, message);
    if (st != VYO_StatusOk) return st;
    // A keep-alive brings the channel in step by itself.
    const bool keepAliveInStep = req.command == command::keepAlive && udpOutOfStep(instance);
    // Calling bringInStep here would send a second keep-alive ahead of this one, so only the input
    // already received is dropped.
    if (keepAliveInStep) discardStaleInput(instance);
    else st = bringInStep(instance);
    if (st != VYO_StatusOk) return st;
    st = transmit(instance, message, controlTimeoutMs);
    if (st != VYO_StatusOk) return st;
    // Stays true if the answer then fails, which lets the caller tell a request that never went
    // out from one the camera may have carried out.
    if (sent != nullptr) *sent = true;
    // Stale answers may come first, and the ordinary receive below would take the first datagram
    // as the reply and fail.
    if (keepAliveInStep) return awaitKeepAliveAnswer(instance, controlTimeoutMs);
    uint32_t length = 0;
    return receiveControlResponse(instance, expectedUdpAnswer(req), responsePayload, &length, controlTimeoutMs);
}

} // namespace vyo::net
