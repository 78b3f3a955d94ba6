// The built-in cameras the tool talks to when no real camera is named: the
// Ethernet camera simulator on loopback, and simulated Q410 cameras behind
// the simulated libusb-0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool_support.h"

namespace vyo::tool {

struct NetSimSettings {
    std::string bindAddress = "127.0.0.1";
    uint16_t tcpPort = 0; // 0: ephemeral
    uint16_t udpPort = 0;
    std::string dataAddress; // where frames go; empty: nowhere until set
    uint16_t dataPort = 0;
    int frameMode = 0;              // 0: the camera's default
    double fps = 0;                 // 0: the camera's default
    uint32_t serialNumber = 0;      // 0: the simulator's default
    double dropShare = 0;           // share of datagrams the stream loses on the way
    double linkBitsPerSecond = 1e9; // 0: each frame's datagrams back to back
    bool tcpEnabled = true, udpEnabled = true;
    std::optional<uint16_t> deviceType, firmwareVersion; // empty: the simulator's
    uint16_t width = 0, height = 0;                      // 0: the simulator's 160 x 120
    uint32_t packetPayload = 0;                          // 0: the simulator's 1472
    bool crc = true;                                     // false: datagrams carry the CRC skip flag
    bool invalidPixels = true;                           // false: every pixel of the scene measured
};

// A UDP port on loopback that nobody holds right now (for a frame stream or
// UDP control replies that a library binds moments later).
uint16_t freeLoopbackUdpPort();

class NetSimHost {
public:
    explicit NetSimHost(const NetSimSettings& settings); // starts it; throws ToolError
    ~NetSimHost();
    NetSimHost(const NetSimHost&) = delete;
    NetSimHost& operator=(const NetSimHost&) = delete;

    uint16_t tcpPort() const;
    uint16_t udpPort() const;
    std::string streamDescription() const;

    static bool available();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Loads the simulated libusb-0.1 into the process (before VyoUsb, so VyoUsb's
// libusb dependency is met by it) and attaches cameras through its control
// interface. Must outlive the VyoUsb library loaded after it.
class UsbSimHost {
public:
    // invalidPixels false: the room without its dark patch and reflector.
    UsbSimHost(int cameras, const std::string& libraryPath = {}, bool invalidPixels = true); // throws ToolError
    ~UsbSimHost();
    UsbSimHost(const UsbSimHost&) = delete;
    UsbSimHost& operator=(const UsbSimHost&) = delete;

    static bool available();
    // The serial numbers of the cameras attached, in order.
    const std::vector<uint32_t>& serials() const { return serials_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<uint32_t> serials_;
};

} // namespace vyo::tool
