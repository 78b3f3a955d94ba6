// The simulated camera's data stream: frames of the synthetic scene, coded as
// the camera codes them (64-byte frame header, images in the camera's axes),
// cut into datagrams (32-byte header and payload) and sent to the camera's
// data target, unicast or a 224.x multicast group, at a set rate. Stream
// faults are knobs a test turns while the stream runs.
//
//   vyo::sim::net::FrameStreamer stream(cam); // at the rate of the frame-rate register
//   cam.setDataTarget("127.0.0.1", port);
//   stream.start();
//   ... stream.setFaults({.dropShare = 0.01}); ... stream.pause(); ...
#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_socket.h"

#include "scene.h"

namespace vyo::sim::net {

class NetCamSim;

struct StreamFaults {
    double dropShare = 0;             // datagrams not sent
    double duplicateShare = 0;        // datagrams sent twice
    double corruptShare = 0;          // one payload byte flipped after the CRC was computed
    double truncateShare = 0;         // datagrams cut short by 10 bytes
    uint32_t reorderWindow = 0;       // datagrams shuffled within windows of this many
    uint32_t oversizeEvery = 0;       // an extra 40000-byte datagram after every n-th
    uint32_t beyondCapacityEvery = 0; // an extra packet with packet index beyondCapacityIndex after every n-th
    uint16_t beyondCapacityIndex = 40000;
    bool interleavePairs = false; // two frames at a time, their packets alternating
    uint32_t seed = 1;
};

struct StreamOptions {
    // 0: the rate the camera's frame-rate register (0x000A) holds, followed
    // as it changes; above 0: this rate, whatever the register says.
    double framesPerSecond = 0;
    SceneGeometry geometry{};
    uint32_t packetPayload = 1472; // payload bytes per datagram
    bool crc = true;               // false: the skip flag is set and the CRC field left 0
    int imageMode = -1;            // -1: the mode register (0x0004) chooses
    bool extension = true;         // the header extension (bytes 30 to 41)
    // The camera's link in bits per second: a frame's datagrams leave spread
    // over the time they take on the wire, as a real network interface sends
    // them. 0: back to back.
    double linkBitsPerSecond = 1e9;
    uint16_t firstFrameCounter = 0;
};

// Bytes a datagram of n UDP payload bytes occupies on an Ethernet link:
// UDP, IP and Ethernet headers, frame check, preamble and inter-frame gap.
inline constexpr uint32_t wireBytesOf(std::size_t n) { return static_cast<uint32_t>(n) + 8 + 20 + 14 + 4 + 8 + 12; }

// The image mode the mode register selects (its bits 3 to 10).
uint16_t imageModeForModeRegister(uint16_t modeRegister);

// The mode register with bits 3 to 10 set for a frame mode as VYOsetFrameMode
// numbers it (1, 3, 4, 5, 7; 0 and others leave the register as it is).
uint16_t modeRegisterForFrameMode(uint16_t modeRegister, int frameMode);

// Camera identifiers of the images the camera sends, in order, for an image
// mode (empty for modes it does not know).
std::vector<uint32_t> cameraImagesOfMode(uint16_t imageMode);

// Values of the frame header that do not come from the scene.
struct FrameHeaderValues {
    uint16_t imageMode = 0;
    uint16_t firmwareVersion = 0x0842;
    uint16_t integrationTime = 700;
    uint16_t modulationFrequency = 2000;
    bool extension = true;
    double framesPerSecond = 25; // sets the time-stamp step
};

// Header temperatures the camera reports for a frame (coded: value + 50).
inline uint8_t codedTemperature1(uint16_t counter) { return static_cast<uint8_t>(70 + counter % 8); }
inline constexpr uint8_t codedTemperature2 = 78;
inline constexpr uint8_t codedTemperature3 = 255; // "no reading"
// The camera's clock in milliseconds when frame `counter` was taken: frames
// are one frame period apart.
inline uint32_t frameTimeStamp(uint16_t counter, double framesPerSecond = 25) {
    return 1000u + static_cast<uint32_t>(std::llround(counter * 1000.0 / framesPerSecond));
}

// The bytes of frame `counter`: header and images.
std::vector<uint8_t> encodeSceneFrame(const SceneGeometry& g, const FrameHeaderValues& h, uint16_t counter);

// A frame's bytes as datagrams of at most `payload` bytes each.
std::vector<std::vector<uint8_t>> splitIntoDatagrams(const std::vector<uint8_t>& frame, uint16_t counter,
                                                     uint32_t payload, bool crc);

class FrameStreamer {
public:
    explicit FrameStreamer(NetCamSim& camera, StreamOptions options = {});
    ~FrameStreamer();
    FrameStreamer(const FrameStreamer&) = delete;
    FrameStreamer& operator=(const FrameStreamer&) = delete;

    void start();
    void stop();
    void pause();
    void resume();
    void setFaults(const StreamFaults& faults);
    void setFrameRate(double framesPerSecond);  // 0: follow the register again
    void setImageMode(int imageMode);           // -1: from the mode register
    void setNextFrameCounter(uint16_t counter); // restarts the counter
    void setCrc(bool crc);

    // Sends frame `counter` now, on the caller's thread, with the faults set.
    void sendFrame(uint16_t counter);
    // Sends ready-made datagrams to the data target as they are.
    void sendDatagrams(const std::vector<std::vector<uint8_t>>& datagrams);

    // The header values a frame sent now would carry.
    FrameHeaderValues currentHeaderValues() const;
    const SceneGeometry& geometry() const { return options_.geometry; }
    uint64_t framesSent() const { return framesSent_.load(); }
    uint64_t datagramsSent() const { return datagramsSent_.load(); }

private:
    void run();
    double framesPerSecond() const;
    void sendPaced(std::vector<std::vector<uint8_t>>& datagrams);
    std::vector<std::vector<uint8_t>> withFaults(std::vector<std::vector<uint8_t>> datagrams);
    uint64_t nextRandom(); // xorshift; the caller holds mutex_
    // The datagrams of frame `counter` as the options say now, before faults.
    std::vector<std::vector<uint8_t>> frameDatagrams(uint16_t counter);

    NetCamSim& camera_;
    StreamOptions options_;
    mutable std::mutex mutex_; // options_, faults_, random state, the socket's target
    StreamFaults faults_;
    uint64_t random_ = 1;
    sock::Socket socket_ = sock::none;
    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    std::atomic<uint16_t> nextCounter_{0};
    std::atomic<uint64_t> framesSent_{0};
    std::atomic<uint64_t> datagramsSent_{0};
    std::mutex sendMutex_; // one sender at a time
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace vyo::sim::net
