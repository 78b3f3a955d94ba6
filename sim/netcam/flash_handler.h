// The simulated camera's flash update: commands 11, 12, 13, 21, 22 and 31
// over TCP (the whole image in one message) and UDP (768-byte packets with
// packet number, total length and image CRC), and the update status
// register 0x01D1, which after a transfer reads 7, 8, 9, 10 and 14 (or the
// sequence a test sets, or 5 when the image CRC does not match).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "netcam_sim.h"

namespace vyo::sim::net {

struct FlashImage {
    ControlRequest::Transport transport = ControlRequest::Transport::tcp;
    uint8_t command = 0;
    uint8_t subCommand = 0;
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> packetSizes;   // payload per request, in arrival order
    std::vector<uint32_t> packetNumbers; // UDP only
    uint32_t announcedLength = 0;        // UDP only
    bool crcOk = false;                  // image CRC (UDP) or payload checksums matched
};

class FlashHandler {
public:
    explicit FlashHandler(NetCamSim& camera);
    // Takes its commands and its register hook back from the camera.
    ~FlashHandler();
    FlashHandler(const FlashHandler&) = delete;
    FlashHandler& operator=(const FlashHandler&) = delete;

    // Values the status register gives, one per read, after a complete
    // transfer; the last one stays. Default 7, 8, 9, 10, 14.
    void setStatusSequence(std::vector<uint16_t> values);
    // Flip one received byte, so the camera sees an image CRC mismatch.
    void setCorruptReceived(bool corrupt);

    std::vector<FlashImage> images() const; // completed transfers, oldest first
    size_t flashRequests() const;           // flash commands received, complete or not

private:
    CommandReply onFlash(const ControlRequest& r);
    void complete(FlashImage image);
    void onStatusRead(uint16_t& value);

    NetCamSim& camera_;
    mutable std::mutex mutex_;
    std::vector<uint16_t> sequence_{7, 8, 9, 10, 14};
    std::vector<uint16_t> pending_; // what the register reads next
    bool corrupt_ = false;
    FlashImage current_;
    bool inTransfer_ = false;
    std::vector<FlashImage> images_;
    size_t requests_ = 0;
};

} // namespace vyo::sim::net
