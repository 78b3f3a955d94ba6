#include "netcam_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vyo::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t modulationUnits[] = {500, 750, 1000, 1500, 2000, 2500, 3000};
constexpr size_t maxRecorded = 100000;   // the program runs for days; keep the record bounded
constexpr uint32_t maxTcpPayload = 64u << 20;

in_addr parseIpv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::runtime_error("netcam sim: bad IPv4 address " + text);
    return a;
}

std::string ipv4Text(const uint8_t* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    std::memcpy(&a, bytes, 4);
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

int bindSocket(int type, const std::string& address, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("netcam sim: socket() failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = parseIpv4(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        close(fd);
        throw std::runtime_error(std::string("netcam sim: bind failed: ") + std::strerror(err));
    }
    return fd;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool faultMatches(const FaultSpec& f, const ControlRequest& r) {
    if (f.command != anyCommand && f.command != r.command) return false;
    if (f.address != anyAddress) {
        if (r.command != 3 && r.command != 4) return false;
        if (f.address != r.registerAddress()) return false;
    }
    return true;
}

} // namespace

struct TcpConnection {
    int fd = -1;
    std::atomic<int> dropRequest{0}; // 1 close, 2 reset
    std::atomic<bool> done{false};
};

NetCamSim::NetCamSim(NetCamOptions options) : options_(std::move(options)) {
    dataTargetAddress_ = options_.dataTargetAddress;
    dataTargetPort_ = options_.dataTargetPort;
    installRegisters();
    installHandlers();
}

NetCamSim::~NetCamSim() { stop(); }

void NetCamSim::installRegisters() {
    RegisterFile& r = registers_;
    r.map(0x0000, 0x00FF);
    r.map(0x01C0, 0x01FF);
    r.map(0x0240, 0x024F);
    r.set(reg::mode, 0x0000);
    r.set(reg::integrationTime, 700);
    r.set(reg::deviceType, options_.deviceType);
    r.set(reg::firmwareVersion, options_.firmwareVersion);
    r.set(reg::modulationFrequency, 2000);
    r.set(reg::frameRate, 25);
    r.set(reg::serialLow, static_cast<uint16_t>(options_.serialNumber));
    r.set(reg::serialHigh, static_cast<uint16_t>(options_.serialNumber >> 16));
    r.set(reg::configResult, 1);
    in_addr camera = parseIpv4(options_.bindAddress);
    const auto* b = reinterpret_cast<const uint8_t*>(&camera);
    r.set(reg::netAddress1High, static_cast<uint16_t>((b[0] << 8) | b[1]));
    r.set(reg::netAddress1Low, static_cast<uint16_t>((b[2] << 8) | b[3]));
    r.set(reg::netAddress2High, 0xFF00);
    r.set(reg::netAddress2Low, 0x0000);
    setDataTarget(dataTargetAddress_, dataTargetPort_);

    r.setWriteHook(reg::mode, [this](uint16_t, uint16_t& value, uint16_t old) {
        const auto& ok = options_.supportedModeFields;
        if (std::find(ok.begin(), ok.end(), static_cast<uint16_t>(value & 0x07F8)) == ok.end()) value = old;
        return camstatus::ok;
    });
    r.setWriteHook(reg::modulationFrequency, [](uint16_t, uint16_t& value, uint16_t) {
        return std::find(std::begin(modulationUnits), std::end(modulationUnits), value) != std::end(modulationUnits)
                   ? camstatus::ok
                   : camstatus::illegalValue;
    });
    r.setWriteHook(reg::configCommand, [this](uint16_t, uint16_t& value, uint16_t) {
        if (value != saveConfigCommand && value != restoreConfigCommand) return camstatus::illegalValue;
        bool unlocked = registers_.get(reg::unlock) == options_.unlockValue;
        registers_.set(reg::unlock, 0); // one command per unlock
        std::lock_guard lock(mutex_);
        uint16_t outcome = unlocked ? configOutcome_ : uint16_t{2};
        if (outcome == 1) {
            if (value == saveConfigCommand) nvm_ = registers_.snapshot();
            else registers_.restore(defaults_);
        }
        auto now = Clock::now();
        configDoneAt_ = now + std::chrono::milliseconds(options_.configCommandBusyMs);
        silentUntil_ = now + std::chrono::milliseconds(options_.configCommandSilentMs);
        pendingConfigResult_ = outcome;
        return camstatus::ok;
    });
    r.setReadHook(reg::configResult, [this](uint16_t, uint16_t& value) {
        std::lock_guard lock(mutex_);
        value = Clock::now() < configDoneAt_ ? uint16_t{0} : pendingConfigResult_;
    });
    defaults_ = registers_.snapshot();
    nvm_ = defaults_;
}

void NetCamSim::installHandlers() {
    handlers_[3] = [](const ControlRequest& q, NetCamSim& cam) {
        CommandReply reply;
        if (q.length == 0 || q.length % 2 != 0) return CommandReply{camstatus::malformed, {}};
        if (q.transport == ControlRequest::Transport::udp && wire::headerSize + q.length > 1500)
            return CommandReply{camstatus::illegalValue, {}};
        std::vector<uint16_t> values;
        reply.status = cam.registers().read(q.registerAddress(), q.length / 2, values);
        for (uint16_t v : values) {
            reply.payload.push_back(static_cast<uint8_t>(v >> 8));
            reply.payload.push_back(static_cast<uint8_t>(v));
        }
        if (reply.status != camstatus::ok) reply.payload.clear();
        return reply;
    };
    handlers_[4] = [](const ControlRequest& q, NetCamSim& cam) {
        if (q.length == 0 || q.length % 2 != 0 || q.payload.size() != q.length)
            return CommandReply{camstatus::malformed, {}};
        std::vector<uint16_t> values;
        for (size_t i = 0; i + 1 < q.payload.size(); i += 2)
            values.push_back(static_cast<uint16_t>((q.payload[i] << 8) | q.payload[i + 1]));
        return CommandReply{cam.registers().write(q.registerAddress(), values), {}};
    };
    handlers_[7] = [](const ControlRequest&, NetCamSim& cam) {
        cam.resets_.fetch_add(1);
        return CommandReply{};
    };
    handlers_[254] = [](const ControlRequest&, NetCamSim&) { return CommandReply{}; };
}

void NetCamSim::registerCommand(uint8_t command, CommandHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[command] = std::move(handler);
}

void NetCamSim::start() {
    if (running_.load()) return;
    stopping_ = false;
    try {
        if (options_.tcpEnabled) {
            tcpListen_ = bindSocket(SOCK_STREAM, options_.bindAddress, options_.tcpControlPort);
            if (listen(tcpListen_, 16) != 0) throw std::runtime_error("netcam sim: listen failed");
            tcpPort_ = boundPort(tcpListen_);
        }
        if (options_.udpEnabled) {
            udpSocket_ = bindSocket(SOCK_DGRAM, options_.bindAddress, options_.udpControlPort);
            udpPort_ = boundPort(udpSocket_);
        }
    } catch (...) {
        if (tcpListen_ >= 0) close(tcpListen_);
        tcpListen_ = -1;
        throw;
    }
    registers_.set(reg::netPort1, tcpPort_);
    registers_.set(reg::netPort2, udpPort_);
    running_ = true;
    if (tcpListen_ >= 0) acceptThread_ = std::thread([this] { tcpAcceptLoop(); });
    if (udpSocket_ >= 0) udpThread_ = std::thread([this] { udpLoop(); });
}

void NetCamSim::stop() {
    if (!running_.exchange(false)) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connectionThreads_);
        tcpConnectionsLive_.clear();
    }
    for (auto& t : threads) t.join();
    if (tcpListen_ >= 0) close(tcpListen_);
    if (udpSocket_ >= 0) close(udpSocket_);
    tcpListen_ = udpSocket_ = -1;
}

void NetCamSim::injectFault(const FaultSpec& fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void NetCamSim::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void NetCamSim::setResponseDelay(uint32_t ms) { responseDelayMs_ = ms; }
void NetCamSim::setSilent(bool silent) { silent_ = silent; }
void NetCamSim::setTcpMute(bool mute) { tcpMute_ = mute; }

void NetCamSim::closeTcpConnections(bool reset) {
    std::vector<std::shared_ptr<TcpConnection>> live;
    {
        std::lock_guard lock(mutex_);
        live = tcpConnectionsLive_;
    }
    for (auto& c : live) c->dropRequest = reset ? 2 : 1;
    // Returns once they are closed, so no request slips through in between.
    auto end = Clock::now() + std::chrono::seconds(5);
    for (auto& c : live)
        while (!c->done.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void NetCamSim::setConfigCommandOutcome(uint16_t value) {
    std::lock_guard lock(mutex_);
    configOutcome_ = value;
}

std::vector<ControlRequest> NetCamSim::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void NetCamSim::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::optional<ControlRequest> NetCamSim::waitForRequest(const std::function<bool(const ControlRequest&)>& pred,
                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<ControlRequest> found;
    recorded_.wait_for(lock, timeout, [&] {
        for (const auto& r : requests_)
            if (pred(r)) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

size_t NetCamSim::countRequests(const std::function<bool(const ControlRequest&)>& pred) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), pred));
}

std::string NetCamSim::dataTargetAddress() const {
    std::lock_guard lock(mutex_);
    return dataTargetAddress_;
}

uint16_t NetCamSim::dataTargetPort() const {
    std::lock_guard lock(mutex_);
    return dataTargetPort_;
}

void NetCamSim::setDataTarget(const std::string& address, uint16_t port) {
    in_addr a = parseIpv4(address);
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    registers_.set(reg::netAddress3High, static_cast<uint16_t>((b[0] << 8) | b[1]));
    registers_.set(reg::netAddress3Low, static_cast<uint16_t>((b[2] << 8) | b[3]));
    registers_.set(reg::netPort3, port);
    std::lock_guard lock(mutex_);
    dataTargetAddress_ = address;
    dataTargetPort_ = port;
}

void NetCamSim::record(const ControlRequest& request) {
    {
        std::lock_guard lock(mutex_);
        if (requests_.size() >= maxRecorded) requests_.erase(requests_.begin(), requests_.begin() + maxRecorded / 2);
        requests_.push_back(request);
    }
    recorded_.notify_all();
}

std::optional<FaultSpec> NetCamSim::takeFault(const ControlRequest& request) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!faultMatches(*it, request)) continue;
        FaultSpec f = *it;
        if (it->count != forever && --it->count == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

bool NetCamSim::silentNow() const {
    if (silent_.load()) return true;
    std::lock_guard lock(mutex_);
    return Clock::now() < silentUntil_;
}

bool NetCamSim::interruptibleSleep(uint32_t ms) {
    std::unique_lock lock(mutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

CommandReply NetCamSim::dispatch(const ControlRequest& q) {
    const bool udp = q.transport == ControlRequest::Transport::udp;
    if (q.raw.size() < wire::headerSize) return CommandReply{camstatus::malformed, {}};
    if (!q.preambleOk) return CommandReply{camstatus::badPreamble, {}};
    if (q.protocolVersion != 3) return CommandReply{camstatus::badProtocolVersion, {}};
    if (!q.headerChecksumOk) return CommandReply{camstatus::badHeaderChecksum, {}};
    if (!q.payloadChecksumOk) return CommandReply{camstatus::badPayloadChecksum, {}};
    if (udp && !wire::carriesPayload(q.command) && q.raw.size() != wire::headerSize)
        return CommandReply{camstatus::malformed, {}};
    CommandHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = handlers_.find(q.command); it != handlers_.end()) handler = it->second;
    }
    if (!handler) return CommandReply{camstatus::unknownCommand, {}};
    return handler(q, *this);
}

std::vector<uint8_t> NetCamSim::answer(const ControlRequest& q, CommandReply reply,
                                       const std::optional<FaultSpec>& fault) {
    if (reply.silent) return {};
    uint32_t delay = responseDelayMs_.load();
    FaultKind kind = fault ? fault->kind : FaultKind::delay;
    if (fault && kind == FaultKind::delay) delay += fault->delayMs;
    if (delay != 0 && !interruptibleSleep(delay)) return {};
    if (!fault || kind == FaultKind::delay)
        return wire::encodeResponse(q.command, q.subCommand, reply.status, q.address, reply.payload);

    uint8_t command = q.command;
    if (kind == FaultKind::drop) return {};
    if (kind == FaultKind::statusByte) {
        reply.status = fault->statusByte;
        reply.payload.clear();
    }
    if (kind == FaultKind::shortPayload && reply.payload.size() >= 2) reply.payload.resize(reply.payload.size() - 2);
    if (kind == FaultKind::wrongCommand) command = static_cast<uint8_t>(command + 1);
    std::vector<uint8_t> m = wire::encodeResponse(command, q.subCommand, reply.status, q.address, reply.payload);
    switch (kind) {
    case FaultKind::wrongProtocolVersion:
        m[2] = 2;
        wire::resealHeader(m);
        break;
    case FaultKind::badPreamble: m[0] = 0xA2; break;
    case FaultKind::badHeaderChecksum: m[63] = static_cast<uint8_t>(m[63] ^ 0x01); break;
    case FaultKind::headerChecksumFFFF:
        m[62] = 0xFF;
        m[63] = 0xFF;
        break;
    case FaultKind::oversizeDatagram: m.push_back(0); break;
    default: break;
    }
    return m;
}

void NetCamSim::tcpAcceptLoop() {
    while (!stopping_.load()) {
        pollfd p{tcpListen_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(tcpListen_, nullptr, nullptr);
        if (fd < 0) continue;
        tcpAccepted_.fetch_add(1);
        auto conn = std::make_shared<TcpConnection>();
        conn->fd = fd;
        std::lock_guard lock(mutex_);
        // Reap the threads of connections that ended, so a long run does not pile them up.
        for (size_t i = 0; i < tcpConnectionsLive_.size();) {
            if (tcpConnectionsLive_[i]->done.load()) {
                connectionThreads_[i].join();
                connectionThreads_.erase(connectionThreads_.begin() + static_cast<std::ptrdiff_t>(i));
                tcpConnectionsLive_.erase(tcpConnectionsLive_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        tcpConnectionsLive_.push_back(conn);
        connectionThreads_.emplace_back([this, conn] { tcpConnectionLoop(conn); });
    }
}

void NetCamSim::tcpConnectionLoop(std::shared_ptr<TcpConnection> conn) {
    const int fd = conn->fd;
    // Reads exactly n bytes; false on end of stream, error, stop or a drop request.
    auto readExact = [&](uint8_t* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (stopping_.load() || conn->dropRequest.load() != 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t k = recv(fd, out + got, n - got, 0);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    };
    std::vector<uint8_t> buffer(wire::headerSize);
    int drop = 0;
    while (true) {
        buffer.resize(wire::headerSize);
        if (!readExact(buffer.data(), wire::headerSize)) break;
        uint8_t command = buffer[3];
        uint32_t length = (uint32_t{buffer[8]} << 24) | (uint32_t{buffer[9]} << 16) | (uint32_t{buffer[10]} << 8) | buffer[11];
        if (wire::carriesPayload(command) && length > 0) {
            if (length > maxTcpPayload) break;
            buffer.resize(wire::headerSize + length);
            if (!readExact(buffer.data() + wire::headerSize, length)) break;
        }
        ControlRequest q = wire::decodeRequest(buffer.data(), buffer.size(), ControlRequest::Transport::tcp);
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
            q.peerAddress = ipv4Text(reinterpret_cast<const uint8_t*>(&peer.sin_addr));
            q.peerPort = ntohs(peer.sin_port);
        }
        record(q);
        if (silentNow() || tcpMute_.load()) continue;
        std::optional<FaultSpec> fault = takeFault(q);
        if (fault && (fault->kind == FaultKind::closeTcp || fault->kind == FaultKind::resetTcp)) {
            drop = fault->kind == FaultKind::resetTcp ? 2 : 1;
            break;
        }
        std::vector<uint8_t> out = answer(q, dispatch(q), fault);
        if (out.empty()) continue;
        if (!sendAll(fd, out)) break;
        answersSent_.fetch_add(1);
    }
    if (drop == 0) drop = conn->dropRequest.load();
    if (drop == 2) {
        linger l{1, 0}; // close with RST
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
    conn->done = true;
}

void NetCamSim::udpLoop() {
    std::vector<uint8_t> buffer(65536);
    while (!stopping_.load()) {
        pollfd p{udpSocket_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(udpSocket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) continue;
        ControlRequest q = wire::decodeRequest(buffer.data(), static_cast<size_t>(n), ControlRequest::Transport::udp);
        q.peerAddress = ipv4Text(reinterpret_cast<const uint8_t*>(&from.sin_addr));
        q.peerPort = ntohs(from.sin_port);
        record(q);
        if (silentNow()) continue;
        // Answer to the reply block's address; a request without a usable
        // IPv4 block is answered to its sender.
        sockaddr_in to = from;
        if (q.raw.size() >= wire::headerSize && q.replyIpVersion == 4) {
            std::memcpy(&to.sin_addr, q.replyAddress.data(), 4);
            to.sin_port = htons(q.replyPort);
        }
        std::optional<FaultSpec> fault = takeFault(q);
        std::vector<uint8_t> out = answer(q, dispatch(q), fault);
        if (out.empty()) continue;
        if (sendto(udpSocket_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
            answersSent_.fetch_add(1);
    }
}

} // namespace vyo::sim
