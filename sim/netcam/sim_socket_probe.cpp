/*
 * Tests whether a UDP socket bound to a given local address really sends from it, by passing one
 * byte to a loopback receiver and comparing the source address that arrives with the bound one.
 */
#include "sim_socket.h"

namespace vyo::sim::net::sock {

bool sendsFromBoundAddress(const Ipv4& local) {
    Owned receiver(openUdp()), sender(openUdp());
    if (receiver.get() == none || sender.get() == none) return false;
    if (bind(receiver.get(), {loopback, 0}) != 0 || bind(sender.get(), {local, 0}) != 0) return false;
    const Endpoint to{loopback, boundPort(receiver.get())};
    const uint8_t byte = 1;
    if (sendTo(sender.get(), &byte, 1, to) != 1 || waitReadable(receiver.get(), 2000) != 1) return false;
    uint8_t got = 0;
    Endpoint from;
    return receiveFrom(receiver.get(), &got, 1, &from) == 1 && from.address == local;
}

} // namespace vyo::sim::net::sock
