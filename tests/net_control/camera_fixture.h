// A simulated camera and a handle opened on it, over TCP or UDP control.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/eventually.h"
#include "net/net_instance.h"
#include "sim/netcam/netcam_sim.h"
#include "support/os_process.h"
#include "sim/netcam/sim_connect.h"
#include "vyo/vyo.h"

namespace vyo::test {

using namespace std::chrono_literals;

enum class Transport { tcp, udp };
inline std::string transportName(const testing::TestParamInfo<Transport>& p) {
    return p.param == Transport::tcp ? "Tcp" : "Udp";
}

inline constexpr const uint8_t* loopbackIp = vyo::sim::net::loopbackAddress;
namespace reg = vyo::sim::net::reg;
using vyo::net::ConnectionState;
using vyo::net::fromHandle;
using vyo::sim::net::FaultKind;
using vyo::sim::net::freeUdpPort;

// Info events of every handle of the test process (ctest runs each test in
// a process of its own).
struct EventLog {
    struct Event {
        VYO_EventId id;
        std::string text;
    };
    static EventLog& get() {
        static EventLog log;
        return log;
    }
    static void VYO_CALL onEvent(VYO_EventId id, const char* text) { get().add(id, text); }
    static void VYO_CALL onEventEx(VYO_Handle, VYO_EventId id, const char* text) { get().add(id, text); }
    void add(VYO_EventId id, const char* text) {
        {
            std::lock_guard lock(mutex);
            events.push_back({id, text});
        }
        changed.notify_all();
    }
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex);
        for (auto& e : events)
            if (e.text == text) return true;
        return false;
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (auto& e : events)
                if (e.text == text) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    std::string dump() {
        std::lock_guard lock(mutex);
        std::string out;
        for (auto& e : events) out += std::to_string(e.id) + " " + e.text + "\n";
        return out;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

// The library's UDP reply address: a loopback address of this process's own
// (all of 127/8 is loopback). The library holds its reply port alone, so
// test processes running side by side that happen to pick the same port
// number must not share the address as well, or the later one cannot bind.
inline const std::array<uint8_t, 4>& replyIp() {
    static const std::array<uint8_t, 4> ip = [] {
        const auto p = vyo::os::processId();
        return std::array<uint8_t, 4>{127, static_cast<uint8_t>(1 + (p / 254 / 256) % 254),
                                      static_cast<uint8_t>((p / 254) % 256), static_cast<uint8_t>(1 + p % 254)};
    }();
    return ip;
}

inline VYO_Config baseConfig() {
    VYO_Config c;
    VYOinitConfig(&c);
    c.infoEventEx = &EventLog::onEventEx;
    c.verbosity = 15;
    return c;
}

inline void useTcp(VYO_Config& c, uint16_t port) { vyo::sim::net::useTcpControl(c, port); }
// Replies to this process's own loopback address.
inline void useUdp(VYO_Config& c, uint16_t cameraPort, uint16_t localPort) {
    vyo::sim::net::useUdpControl(c, cameraPort, replyIp().data(), localPort);
}

using vyo::test::eventually;

inline bool notKeepAlive(const vyo::sim::net::ControlRequest& r) { return r.command != 254; }

// Requests other than keep-alives (the monitor sends those whenever it likes).
inline std::vector<vyo::sim::net::ControlRequest> appRequests(const vyo::sim::net::NetCamSim& cam) {
    std::vector<vyo::sim::net::ControlRequest> out;
    for (auto& r : cam.requests())
        if (notKeepAlive(r)) out.push_back(r);
    return out;
}

class CameraTest : public testing::Test {
protected:
    explicit CameraTest(vyo::sim::net::NetCamOptions options = {}) : cam(options) {}
    void SetUp() override { EventLog::get().clear(); cam.start(); }
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
        }
    }
    VYO_Config configFor(Transport t) {
        VYO_Config c = baseConfig();
        if (t == Transport::tcp) useTcp(c, cam.tcpControlPort());
        else {
            localUdpPort = freeUdpPort(replyIp().data());
            useUdp(c, cam.udpControlPort(), localUdpPort);
        }
        return c;
    }
    void open(Transport t) {
        VYO_Config c = configFor(t);
        ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
        cam.clearRequests();
    }
    uint32_t readOne(uint16_t address) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(VYOreadRegister(handle, address, &v, nullptr), VYO_StatusOk);
        return v;
    }

    vyo::sim::net::NetCamSim cam;
    VYO_Handle handle = nullptr;
    uint16_t localUdpPort = 0;
};

// The connection suites (keep-alives, reconnects, open checks, close, held
// reports): a camera running, no handle open yet.
using ConnectionTest = CameraTest;

class CameraTransportTest : public CameraTest, public testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        open(GetParam());
    }
};

} // namespace vyo::test
