// The vyo subcommands. Each takes its parsed options, throws ToolError (or
// std::exception) on failure and returns normally on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace vyo::tool {

struct OutputOptions {
    bool png = false;   // colour distance picture and grey amplitude picture
    bool ply = false;   // point cloud, with amplitudes where the frame has them
    bool png16 = false; // distances in millimetres and amplitudes, 16-bit grey
    bool npy = false;   // every channel as a NumPy array file
    bool pcd = false;   // point cloud with intensities, binary PCD
    std::string dir = ".";
    std::string prefix;
    bool force = false; // replace files that exist
    bool any() const { return png || ply || png16 || npy || pcd; }
};

// The options of `vyo sim net`, named as vyo-netcam-sim names them.
struct SimNetOptions {
    std::string bind = "127.0.0.1";
    uint16_t tcpPort = 0, udpPort = 0;
    bool noTcp = false, noUdp = false;
    std::string data; // IP:PORT; empty: a free port on 127.0.0.1
    int mode = 0;
    double fps = 0;
    uint32_t serial = 0;
    std::string deviceType, firmware; // decimal or 0x hex; empty: the simulator's
    std::string size;                 // WxH; empty: 160x120
    uint32_t packet = 0;              // payload bytes per datagram; 0: 1472
    bool noCrc = false;
    bool noInvalidPixels = false;
    double drop = 0;               // share of datagrams lost on the way
    double linkRate = 1e9;         // bits per second a frame's datagrams are spread at; 0: back to back
    bool untilStdinCloses = false; // also stop at the end of standard input
};

void runSimNet(const ConnectionOptions& connection, const SimNetOptions& options);
void runInfo(const ConnectionOptions& options);
void runDiscover(const ConnectionOptions& options);
void runRegRead(const ConnectionOptions& options, const std::string& address, const std::string& count);
void runRegWrite(const ConnectionOptions& options, const std::string& address, const std::vector<std::string>& values);
// setting: mode, integration-time, frame-rate, modulation-frequency, global-offset
void runSet(const ConnectionOptions& options, const std::string& setting, const std::string& value);
void runSaveConfig(const ConnectionOptions& options);
void runRestoreDefaults(const ConnectionOptions& options);
// timeout: seconds without a frame after which the stream counts as ended (status 1).
void runStream(const ConnectionOptions& options, double seconds, double timeout, const OutputOptions& output);
void runGrab(const ConnectionOptions& options, int count, const OutputOptions& output);
void runRecord(const ConnectionOptions& options, const std::string& file, double seconds, bool force);
// frames: "A:B" (either end may be left out) or "N"; empty: every frame.
void runPlay(const ConnectionOptions& options, const std::string& file, const OutputOptions& output,
             const std::string& frames);
// flashId and address: as given on the command line (empty when not), so
// that one the target does not use is refused.
void runFlash(const ConnectionOptions& options, const std::string& file, int target, std::optional<uint32_t> flashId,
              std::optional<uint32_t> address);
void runFirmware(const ConnectionOptions& options, const std::string& file);

} // namespace vyo::tool
