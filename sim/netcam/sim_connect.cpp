#include "sim_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vyo::sim {

uint16_t freeUdpPort(const uint8_t* address) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address, 4);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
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

} // namespace vyo::sim
