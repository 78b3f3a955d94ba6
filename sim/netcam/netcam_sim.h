// A simulated Ethernet time-of-flight camera: the camera's side of the control
// protocol (TCP and UDP), its register file and fault knobs for tests.
//
// Written from the camera's point of view and independently of the library:
// it has its own message coding and checksums, so a mistake on one side
// cannot hide behind the same mistake on the other.
//
// Typical use in a test:
//   vyo::sim::net::NetCamSim cam;                    // 127.0.0.1, ephemeral ports
//   cam.start();
//   config.tcpControlPort = cam.tcpControlPort();
//   cam.injectFault({.kind = vyo::sim::net::FaultKind::statusByte, .statusByte = 16, .command = 3});
//   ... cam.requests() ... cam.registers().get(0x0005) ...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_socket.h"

namespace vyo::sim::net {

struct TcpConnection;

// Camera result codes (header byte 5) the simulator answers with.
namespace camstatus {
inline constexpr uint8_t ok = 0;
inline constexpr uint8_t busy = 15;           // command not possible now
inline constexpr uint8_t illegalValue = 16;   // a value the camera refuses
inline constexpr uint8_t invalidAddress = 17; // a register outside the map
inline constexpr uint8_t badPreamble = 250;
inline constexpr uint8_t badProtocolVersion = 251;
inline constexpr uint8_t badHeaderChecksum = 252;
inline constexpr uint8_t badPayloadChecksum = 253;
inline constexpr uint8_t unknownCommand = 254;
inline constexpr uint8_t malformed = 255; // lengths that do not fit the command
} // namespace camstatus

// Registers the simulator gives a meaning to.
namespace reg {
inline constexpr uint16_t mode = 0x0004;
inline constexpr uint16_t integrationTime = 0x0005;
inline constexpr uint16_t deviceType = 0x0006;
inline constexpr uint16_t firmwareVersion = 0x0008;
inline constexpr uint16_t modulationFrequency = 0x0009; // 10 kHz units
inline constexpr uint16_t frameRate = 0x000A;
inline constexpr uint16_t serialLow = 0x000C;
inline constexpr uint16_t serialHigh = 0x000D;
inline constexpr uint16_t unlock = 0x0022;
inline constexpr uint16_t configCommand = 0x0033;
inline constexpr uint16_t configResult = 0x0034;      // 0 busy, 1 done, else failed
inline constexpr uint16_t globalOffsetFirst = 0x00C1; // one per modulation frequency, to 0x00C7
inline constexpr uint16_t updateStatus = 0x01D1;
inline constexpr uint16_t netAddress1Low = 0x0244;  // camera IPv4 address, last two bytes
inline constexpr uint16_t netAddress1High = 0x0245; // first two bytes
inline constexpr uint16_t netAddress2Low = 0x0246;  // subnet mask
inline constexpr uint16_t netAddress2High = 0x0247;
inline constexpr uint16_t netPort2 = 0x024A;       // UDP control port
inline constexpr uint16_t netPort1 = 0x024B;       // TCP control port
inline constexpr uint16_t netAddress3Low = 0x024C; // UDP data target address
inline constexpr uint16_t netAddress3High = 0x024D;
inline constexpr uint16_t netPort3 = 0x024E; // UDP data target port
} // namespace reg

inline constexpr uint16_t saveConfigCommand = 0xDD9E;
inline constexpr uint16_t restoreConfigCommand = 0x909A;

// One control message as the camera received it, decoded by the simulator.
struct ControlRequest {
    enum class Transport { tcp, udp };
    Transport transport = Transport::tcp;
    std::vector<uint8_t> raw; // header and payload exactly as received
    uint8_t protocolVersion = 0;
    uint8_t command = 0;
    uint8_t subCommand = 0;
    uint8_t status = 0;
    uint16_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0; // bytes 12-15 (register commands: the register in the high half)
    uint16_t registerAddress() const { return static_cast<uint16_t>(address >> 16); }
    // Reply block (UDP requests): IP version byte, the address bytes it implies
    // (4 for version 4, 16 for 6, none otherwise) and the port after them.
    uint8_t replyIpVersion = 0;
    std::vector<uint8_t> replyAddress;
    uint16_t replyPort = 0;
    // The three 32-bit flash-packet fields after the reply port (UDP only).
    uint32_t packetNumber = 0;
    uint32_t totalLength = 0;
    uint32_t imageCrc = 0;
    uint32_t payloadChecksum = 0;
    uint16_t headerChecksum = 0;
    bool preambleOk = false;
    bool headerChecksumOk = false;
    bool payloadChecksumOk = false; // true when not to be checked (flags bit 0) or matching
    std::vector<uint8_t> payload;
    std::string peerAddress; // sender as "a.b.c.d"
    uint16_t peerPort = 0;
    std::chrono::steady_clock::time_point receivedAt;
};

// What a command handler answers: the status byte and the response payload.
struct CommandReply {
    uint8_t status = camstatus::ok;
    std::vector<uint8_t> payload;
    bool silent = false; // send nothing at all
};

enum class FaultKind {
    delay,                // answer after delayMs
    drop,                 // no answer
    wrongCommand,         // command byte of the answer + 1
    wrongProtocolVersion, // byte 2 = 2
    badPreamble,          // first byte 0xA2
    badHeaderChecksum,    // header checksum off by one
    headerChecksumFFFF,   // header checksum field 0xFFFF
    statusByte,           // answer with statusByte (and no payload)
    oversizeDatagram,     // one byte more than 64 + length (UDP); over TCP an extra trailing byte
    shortPayload,         // announce the full length but send one register fewer
    longPayload,          // a read answered with one register more than asked
    hold,                 // keep the answer until releaseHeldAnswers(), answering later requests
                          // meanwhile (an answer held up on the way); UDP only, over TCP no answer
    closeTcp,             // close the TCP connection instead of answering
    resetTcp,             // reset the TCP connection (RST) instead of answering
};

inline constexpr int anyCommand = -1;
inline constexpr int anyAddress = -1;
inline constexpr uint32_t forever = 0xFFFFFFFFu;

// One fault for the next `count` responses that match command (and register
// address, for commands 3 and 4).
struct FaultSpec {
    FaultKind kind = FaultKind::drop;
    uint32_t count = 1;
    int command = anyCommand;
    int address = anyAddress; // first register of a register command
    uint8_t statusByte = 0;
    uint32_t delayMs = 0;
};

// Thread-safe register file: 16-bit registers in mapped ranges.
class RegisterFile {
public:
    // Return a status byte to refuse the write; ok to store value (which the
    // hook may change, e.g. keep the old one).
    using WriteHook = std::function<uint8_t(uint16_t address, uint16_t& value, uint16_t oldValue)>;
    // Called on reads; may change the value read.
    using ReadHook = std::function<void(uint16_t address, uint16_t& value)>;
    // Told of every value stored by a protocol write (after the write hooks
    // accepted it). Runs under the register lock: keep it short.
    using WriteObserver = std::function<void(uint16_t address, uint16_t value)>;

    void map(uint16_t first, uint16_t last);
    bool mapped(uint16_t address) const;
    uint16_t get(uint16_t address) const;       // backdoor: no hooks
    void set(uint16_t address, uint16_t value); // backdoor: no hooks, maps the register
    void setWriteHook(uint16_t address, WriteHook hook);
    void setReadHook(uint16_t address, ReadHook hook);
    // Observers add up (a frame streamer may watch the mode register while
    // the camera's own write hook guards it).
    void addWriteObserver(uint16_t address, WriteObserver observer);

    // Protocol access: all-or-nothing over [first, first + count).
    uint8_t read(uint16_t first, uint32_t count, std::vector<uint16_t>& out) const;
    uint8_t write(uint16_t first, const std::vector<uint16_t>& values);

    std::map<uint16_t, uint16_t> snapshot() const;
    void restore(const std::map<uint16_t, uint16_t>& values);

private:
    mutable std::recursive_mutex mutex_;
    std::vector<uint16_t> values_ = std::vector<uint16_t>(65536, 0);
    std::vector<bool> mapped_ = std::vector<bool>(65536, false);
    std::map<uint16_t, WriteHook> writeHooks_;
    std::map<uint16_t, ReadHook> readHooks_;
    std::multimap<uint16_t, WriteObserver> writeObservers_;
};

struct NetCamOptions {
    std::string bindAddress = "127.0.0.1";
    uint16_t tcpControlPort = 0; // 0: ephemeral
    uint16_t udpControlPort = 0; // 0: ephemeral
    bool tcpEnabled = true;
    bool udpEnabled = true;
    uint32_t serialNumber = 0x00012345;
    uint16_t deviceType = 0x00A1;
    uint16_t firmwareVersion = 0x0842; // 1.1.2
    uint16_t unlockValue = 0x4877;
    // Mode-register field values (bits 3 to 10) the camera accepts.
    std::vector<uint16_t> supportedModeFields = {0x000, 0x010, 0x018, 0x020, 0x038};
    uint32_t configCommandBusyMs = 300;          // register 0x0034 reads 0 this long
    uint32_t configCommandSilentMs = 0;          // and the camera answers nothing this long
    std::string dataTargetAddress = "127.0.0.1"; // where a frame streamer would send
    uint16_t dataTargetPort = 0;
};

class NetCamSim {
public:
    using CommandHandler = std::function<CommandReply(const ControlRequest&, NetCamSim&)>;

    explicit NetCamSim(NetCamOptions options = {});
    ~NetCamSim();
    NetCamSim(const NetCamSim&) = delete;
    NetCamSim& operator=(const NetCamSim&) = delete;

    // Binds the sockets and starts the server threads; throws std::runtime_error.
    void start();
    void stop();
    bool running() const { return running_.load(); }

    uint16_t tcpControlPort() const { return tcpPort_; }
    uint16_t udpControlPort() const { return udpPort_; }
    const NetCamOptions& options() const { return options_; }
    RegisterFile& registers() { return registers_; }

    // Replaces (or adds) the handler of a command. Handlers run on the server
    // threads; they must be thread-safe. Commands 3, 4, 7 and 254 are built in.
    void registerCommand(uint8_t command, CommandHandler handler);

    // Fault knobs, thread-safe, effective for the next request.
    void injectFault(const FaultSpec& fault);
    void clearFaults();
    void setResponseDelay(uint32_t ms);           // every answer
    void setSilent(bool silent);                  // receive and record, answer nothing (both transports)
    void setTcpMute(bool mute);                   // accept TCP, read requests, never answer
    void closeTcpConnections(bool reset = false); // drop every open TCP connection; returns once closed
    // Sends the answers kept by FaultKind::hold, oldest first; returns how many.
    size_t releaseHeldAnswers();
    // Register 0x0034 result of the next configuration command (1 success).
    void setConfigCommandOutcome(uint16_t value);

    // Every request received, decoded, oldest first.
    std::vector<ControlRequest> requests() const;
    void clearRequests();
    // Waits until a recorded request satisfies pred; returns it.
    std::optional<ControlRequest> waitForRequest(const std::function<bool(const ControlRequest&)>& pred,
                                                 std::chrono::milliseconds timeout) const;
    size_t countRequests(const std::function<bool(const ControlRequest&)>& pred) const;
    uint32_t resetCount() const { return resets_.load(); }
    uint32_t answersSent() const { return answersSent_.load(); } // responses put on the wire
    uint32_t tcpConnectionCount() const { return tcpAccepted_.load(); }

    // For a frame streamer: last UDP control client and the configured data target.
    std::string dataTargetAddress() const;
    uint16_t dataTargetPort() const;
    void setDataTarget(const std::string& address, uint16_t port);

private:
    void installRegisters();
    void installHandlers();
    CommandReply dispatch(const ControlRequest& request);
    std::optional<FaultSpec> takeFault(const ControlRequest& request);
    void record(const ControlRequest& request);
    // Builds the answer bytes with the faults applied; empty when nothing is sent.
    std::vector<uint8_t> answer(const ControlRequest& request, CommandReply reply,
                                const std::optional<FaultSpec>& fault);
    void hold(const ControlRequest& request, const CommandReply& reply, const sock::Endpoint& to);
    bool interruptibleSleep(uint32_t ms);
    bool silentNow() const;

    void tcpAcceptLoop();
    void tcpConnectionLoop(std::shared_ptr<TcpConnection> conn);
    void udpLoop();

    NetCamOptions options_;
    RegisterFile registers_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    sock::Socket tcpListen_ = sock::none;
    sock::Socket udpSocket_ = sock::none;

    mutable std::mutex mutex_; // handlers, faults, record, connections, config command state
    mutable std::condition_variable recorded_;
    std::condition_variable stopSignal_;
    std::map<uint8_t, CommandHandler> handlers_;
    std::vector<FaultSpec> faults_;
    std::vector<ControlRequest> requests_;
    std::vector<std::shared_ptr<TcpConnection>> tcpConnectionsLive_;
    struct HeldAnswer {
        std::vector<uint8_t> bytes;
        sock::Endpoint to;
    };
    std::vector<HeldAnswer> heldAnswers_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
    std::thread udpThread_;
    std::atomic<uint32_t> responseDelayMs_{0};
    std::atomic<bool> silent_{false};
    std::atomic<bool> tcpMute_{false};
    std::atomic<uint32_t> resets_{0};
    std::atomic<uint32_t> answersSent_{0};
    std::atomic<uint32_t> tcpAccepted_{0};

    // Configuration command in progress.
    uint16_t configOutcome_ = 1;
    std::chrono::steady_clock::time_point configDoneAt_{};
    std::chrono::steady_clock::time_point silentUntil_{};
    uint16_t pendingConfigResult_ = 1;
    std::map<uint16_t, uint16_t> defaults_;
    std::map<uint16_t, uint16_t> nvm_;
    std::string dataTargetAddress_;
    uint16_t dataTargetPort_ = 0;
};

// The camera's own coding of control messages, kept apart from the library's.
namespace wire {
uint16_t crc16Xmodem(const uint8_t* data, size_t length);
uint32_t crc32Ieee(const uint8_t* data, size_t length);
inline constexpr size_t headerSize = 64;
// Whether a request of this command carries a payload of `length` bytes.
bool carriesPayload(uint8_t command);
ControlRequest decodeRequest(const uint8_t* data, size_t size, ControlRequest::Transport transport);
// A complete response message: header (command, sub-command, status, address
// echoed) and payload with both checksums.
std::vector<uint8_t> encodeResponse(uint8_t command, uint8_t subCommand, uint8_t status, uint32_t address,
                                    const std::vector<uint8_t>& payload);
// Recomputes the header checksum after a header byte was changed.
void resealHeader(std::vector<uint8_t>& message);
} // namespace wire

} // namespace vyo::sim::net
