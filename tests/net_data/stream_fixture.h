// A simulated camera with its frame streamer and an open VyoNet handle on it,
// plus the bit-for-bit expectation of a frame of the simulator's scene.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "support/os_process.h"
#include "sim/netcam/frame_streamer.h"
#include "sim/netcam/netcam_sim.h"
#include "sim/netcam/sim_connect.h"
#include "vyo/vyo.h"

namespace vyo::test {

struct FrameFree {
    void operator()(VYO_Frame* f) const { VYOfreeFrame(&f); }
};
using FramePtr = std::unique_ptr<VYO_Frame, FrameFree>;

inline size_t channelBytes(const VYO_Channel& c) { return size_t{c.xRes} * c.yRes * (c.dataFormat & 0xF); }

inline constexpr const uint8_t* loopback = sim::net::loopbackAddress;
using sim::net::freeUdpPort;

// The data stream's address: a loopback address of this process's own (all
// of 127/8 is loopback). Test processes that run in parallel and pick the same
// free port then never receive each other's frames.
inline const uint8_t* dataLoopback() {
    static const std::array<uint8_t, 4> address = [] {
        const auto p = vyo::os::processId();
        return std::array<uint8_t, 4>{127, static_cast<uint8_t>(101 + (p / 254 / 254) % 100),
                                      static_cast<uint8_t>(1 + (p / 254) % 254), static_cast<uint8_t>(1 + p % 254)};
    }();
    return address.data();
}

inline std::vector<uint8_t> le16Image(const sim::net::SceneGeometry& g, uint16_t counter,
                                      int16_t (*f)(const sim::net::SceneGeometry&, uint16_t, uint32_t, uint32_t)) {
    std::vector<uint8_t> out;
    out.reserve(size_t{g.width} * g.height * 2);
    for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x) {
            const auto v = static_cast<uint16_t>(f(g, counter, x, y));
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
    return out;
}

// The channel identifiers a frame of each image mode carries, in the
// interface's order (after the axis conversion and reordering).
inline std::vector<VYO_ChannelId> expectedChannelIds(uint16_t imageMode) {
    switch (imageMode) {
    case 0: case 1: return {1, 2, 32, 2};
    case 2: case 12: return {1, 2, 4096};
    case 3: case 4: return {4, 8, 16, 2};
    case 5: return {4, 8, 16, 64};
    case 6: return {1, 4096, 512, 1024};
    case 7: return {128, 256, 512, 1024};
    case 8: return {1024, 512, 256, 128};
    case 9: return {1, 4, 8, 16};
    case 10: return {16, 2, 2048, 2048};
    case 11: return {2048, 2048, 2048, 2048};
    case 13: return {1, 2, 32, 2};
    default: return {};
    }
}

// Checks every channel of a received frame against the scene, and its time
// stamp against the stream's frame rate.
inline void expectSceneFrame(const VYO_Frame& f, const sim::net::SceneGeometry& g, uint16_t imageMode,
                             double framesPerSecond = 25) {
    const uint16_t counter = static_cast<uint16_t>(f.frameCounter);
    SCOPED_TRACE("frame " + std::to_string(counter) + " image mode " + std::to_string(imageMode));
    const auto ids = expectedChannelIds(imageMode);
    ASSERT_EQ(f.channelCount, ids.size());
    EXPECT_EQ(f.timeStamp, sim::net::frameTimeStamp(counter, framesPerSecond));
    EXPECT_FLOAT_EQ(f.temperature1, sim::net::codedTemperature1(counter) - 50.0f);
    for (size_t i = 0; i < ids.size(); ++i) {
        const VYO_Channel& c = *f.channels[i];
        ASSERT_EQ(c.id, ids[i]) << "channel " << i;
        std::vector<uint8_t> want;
        if (c.id == VYO_ChannelIdX) want = le16Image(g, counter, sim::net::sceneX);
        else if (c.id == VYO_ChannelIdY) want = le16Image(g, counter, sim::net::sceneY);
        else if (c.id == VYO_ChannelIdZ) want = le16Image(g, counter, sim::net::sceneZ);
        else want = sim::net::cameraImage(g, static_cast<uint32_t>(c.id), counter);
        const std::vector<uint8_t> got(c.data, c.data + channelBytes(c));
        EXPECT_TRUE(got == want) << "channel " << i << " (id " << c.id << ") differs";
    }
}

struct StreamSetup {
    uint16_t queueLength = 8;
    VYO_QueueMode queueMode = VYO_QueueModeReplaceOldest;
    VYO_FrameArrivedCallback frameArrived = nullptr;
    VYO_FrameArrivedExCallback frameArrivedEx = nullptr;
    VYO_InfoEventExCallback infoEventEx = nullptr;
    uint8_t verbosity = 0;
    sim::net::StreamOptions stream{};
    const uint8_t* dataAddress = dataLoopback(); // nullptr: no data stream, no data thread
    bool udpControl = false;
};

// Camera, streamer (not started) and an open handle.
class StreamRig {
public:
    explicit StreamRig(const StreamSetup& s = {})
        : camera(), dataPort(freeUdpPort(s.dataAddress != nullptr ? s.dataAddress : loopback)) {
        camera.start();
        if (s.dataAddress != nullptr) {
            std::memcpy(dataIp.data(), s.dataAddress, 4);
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", s.dataAddress[0], s.dataAddress[1], s.dataAddress[2],
                          s.dataAddress[3]);
            camera.setDataTarget(text, dataPort);
        }
        streamer = std::make_unique<sim::net::FrameStreamer>(camera, s.stream);
        VYO_Config c;
        VYOinitConfig(&c);
        if (s.udpControl) {
            controlInPort = freeUdpPort();
            sim::net::useUdpControl(c, camera.udpControlPort(), loopback, controlInPort);
        } else {
            sim::net::useTcpControl(c, camera.tcpControlPort());
        }
        if (s.dataAddress != nullptr) sim::net::useDataStream(c, s.dataAddress, dataPort);
        c.frameQueueLength = s.queueLength;
        c.frameQueueMode = s.queueMode;
        c.frameArrived = s.frameArrived;
        c.frameArrivedEx = s.frameArrivedEx;
        c.infoEventEx = s.infoEventEx;
        c.verbosity = s.verbosity;
        status = VYOopen(&c, &handle);
    }
    ~StreamRig() {
        streamer->stop();
        if (handle != nullptr) {
            EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
        }
    }

    // The stream's first frame, which shows the path works: its packets are
    // many more than the reassembler's first slots, and its header announces
    // them, so it comes whole. Leaves the queue empty.
    bool prime() {
        streamer->sendFrame(60000);
        FramePtr f = next(10000);
        return f && f->frameCounter == 60000;
    }

    // The next `count` frames, each checked bit for bit against the scene.
    void expectSceneFrames(int count, uint16_t imageMode = 0, uint32_t timeoutMs = 5000) {
        for (int n = 0; n < count; ++n) {
            FramePtr f = next(timeoutMs);
            ASSERT_TRUE(f) << "no frame " << n;
            expectScene(*f, imageMode);
        }
    }

    // A frame of this rig's stream, its time stamps at the stream's rate.
    void expectScene(const VYO_Frame& f, uint16_t imageMode = 0) {
        expectSceneFrame(f, streamer->geometry(), imageMode, streamer->currentHeaderValues().framesPerSecond);
    }

    // The next frame from the queue, or null after timeoutMs.
    FramePtr next(uint32_t timeoutMs = 5000) {
        VYO_Frame* f = nullptr;
        VYOgetFrame(handle, &f, timeoutMs);
        return FramePtr(f);
    }

    sim::net::NetCamSim camera;
    uint16_t dataPort;
    std::array<uint8_t, 4> dataIp{}; // where the camera sends its frames
    uint16_t controlInPort = 0;
    std::unique_ptr<sim::net::FrameStreamer> streamer;
    VYO_Handle handle = nullptr;
    VYO_Status status = VYO_StatusRuntimeError;
};

} // namespace vyo::test
