/*
 * Fills the channel fields of a VYO_Config for control over TCP, control over UDP and the data
 * stream, storing the callers' address pointers as they are, and finds a UDP port by letting the
 * system choose one.
 */
#include "sim_connect.h"

#include <cstring>

#include "sim_socket.h"

namespace vyo::sim::net {

uint16_t freeUdpPort(const uint8_t* address) {
    sock::Endpoint local;
    std::memcpy(local.address.data(), address, 4);
    sock::Owned s(sock::openUdp());
    if (s.get() == sock::none || sock::bind(s.get(), local) != 0) return 0;
    // Port 0 made bind pick a free one; closing s on return gives it up again.
    return sock::boundPort(s.get());
}

void useTcpControl(VYO_Config& c, uint16_t cameraPort, const uint8_t* camera) {
    c.tcpDeviceIpAddr = camera;
    c.tcpDeviceIpAddrLen = 4;
    c.tcpControlPort = cameraPort;
}

void useUdpControl(VYO_Config& c, uint16_t cameraPort, const uint8_t* reply, uint16_t replyPort,
                   const uint8_t* camera) {
    c.udpControlOutIpAddr = camera;
    c.udpControlOutIpAddrLen = 4;
    c.udpControlOutPort = cameraPort;
    c.udpControlInIpAddr = reply;
    c.udpControlInIpAddrLen = 4;
    c.udpControlInPort = replyPort;
}

void useDataStream(VYO_Config& c, const uint8_t* local, uint16_t port) {
    c.udpDataIpAddr = local;
    c.udpDataIpAddrLen = 4;
    c.udpDataPort = port;
}

} // namespace vyo::sim::net
