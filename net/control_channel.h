// Requests and responses on whichever control channel is connected, and the
// request/response transaction every control operation runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "control_message.h"
#include "net_instance.h"

namespace vyo::net {

inline constexpr uint32_t controlTimeoutMs = 2000;

// Sends a whole message on the connected control channel.
VYO_Status transmit(NetInstance& instance, std::span<const uint8_t> message, uint32_t timeoutMs);

// UDP: one datagram from the camera's address of at most *length bytes, its
// size stored in *length. TCP: exactly *length bytes.
VYO_Status receive(NetInstance& instance, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs);

// Receives and checks one response to expectedCommand. A payload, if any,
// goes to *payload (which must then be given); *payloadLength its size.
VYO_Status receiveControlResponse(NetInstance& instance, uint8_t expectedCommand, std::vector<uint8_t>* payload,
                                  uint32_t* payloadLength, uint32_t timeoutMs);
// The same, with what a UDP answer must show besides its command (over TCP
// only the command is compared).
VYO_Status receiveControlResponse(NetInstance& instance, const UdpAnswerExpectation& expected,
                                  std::vector<uint8_t>* payload, uint32_t* payloadLength, uint32_t timeoutMs);

// Completes req with the handle's checksum switch and, while UDP control is
// connected, the reply address, and builds the message.
VYO_Status buildRequest(NetInstance& instance, ControlRequestFields req, std::vector<uint8_t>& out);

// Before a request: drops input left over from an earlier, failed exchange,
// so that a late answer is never taken for the answer to the next request.
// After a UDP exchange that failed, answers may still be on their way: a
// keep-alive goes out and everything up to its answer is dropped (2000 ms);
// unanswered, the channel stays out of step and the status says why.
// Caller holds controlMutex.
VYO_Status bringInStep(NetInstance& instance);

// One request and its response, 2000 ms for each. The caller has entered
// the handle and holds controlMutex.
// *sent (when given) tells whether the request went out.
VYO_Status exchangeRequest(NetInstance& instance, const ControlRequestFields& req,
                           std::vector<uint8_t>* responsePayload, bool* sent = nullptr);

// One whole transaction under traceName: enter the handle, build, lock
// controlMutex, transmit, receive the response, unlock, leave. *sent (when
// given) tells whether the request went out.
VYO_Status controlTransaction(NetInstance& instance, const char* traceName, const ControlRequestFields& req,
                              std::vector<uint8_t>* responsePayload, bool* sent = nullptr);

// While it lives, this thread's waits for an answer end soon after the
// handle starts closing or its open is given up, instead of at their
// time-out. For the connection monitor's own probes and keep-alives, which
// would otherwise hold up VYOopen and VYOclose by up to 2 s on a camera that
// went quiet. Taken inside the control lock, so no callback runs under it:
// application calls, also those made from a callback on the monitor's
// thread, keep their whole time-out (VYOclose waits for them).
class EndWaitsWhenClosing {
public:
    EndWaitsWhenClosing();
    ~EndWaitsWhenClosing();
    EndWaitsWhenClosing(const EndWaitsWhenClosing&) = delete;
    EndWaitsWhenClosing& operator=(const EndWaitsWhenClosing&) = delete;

private:
    bool previous_;
};

// now + interval seconds, as a wrapping millisecond tick.
uint32_t keepAliveDueAfter(uint32_t now, float intervalSeconds);

} // namespace vyo::net
