// The control server: TCP and UDP listeners, dispatch of requests to the
// command handlers, and the faults applied to answers.
#include "netcam_sim.h"

#include <cstring>
#include <stdexcept>

#include "sim_socket.h"

namespace vyo::sim::net {

namespace {

using Clock = std::chrono::steady_clock;

// A TCP request that announces more than 64 MiB (67108864 bytes) of payload ends its connection
// before a buffer of that size is allocated.
constexpr uint32_t maxTcpPayload = 64u << 20;

// Returns an open, bound socket that the caller must close; on failure it throws and leaves
// nothing open. Port 0 lets the system choose, which is why start() asks boundPort() for the real
// number.
sock::Socket bindSocket(bool tcp, const std::string& address, uint16_t port) {
    const sock::Ipv4 local = sock::requireIpv4(address);
    sock::Socket s = tcp ? sock::openTcp() : sock::openUdp();
    if (s == sock::none) throw std::runtime_error("netcam sim: socket() failed: " + sock::errorText(sock::lastError()));
    // TCP: so that a restarted simulator can listen again while the old
    // connections wait out their time. Not UDP, where it would let a second
    // simulator share the port and answer this one's requests.
    if (tcp) sock::setReuseAddress(s);
    if (int err = sock::bind(s, {local, port}); err != 0) {
        sock::close(s);
        throw std::runtime_error("netcam sim: bind failed: " + sock::errorText(err));
    }
    return s;
}

} // namespace

// Shared by the connection's own thread, the list of live connections and closeTcpConnections().
// Once the thread runs, others only set dropRequest and read done; the socket is used and closed
// by that thread alone, so nobody else can hit a reused descriptor.
struct TcpConnection {
    sock::Socket fd = sock::none;
    std::atomic<int> dropRequest{0}; // 1 close, 2 reset
    std::atomic<bool> done{false};
};

void NetCamSim::installHandlers() {
    handlers_[3] = [](const ControlRequest& q, NetCamSim& cam) {
        CommandReply reply;
        if (q.length == 0 || q.length % 2 != 0) return CommandReply{camstatus::malformed, {}};
        // A register read asks for q.length bytes back, so it is the answer, not the request, that
        // must fit: over UDP, header and payload together may take 1500 bytes at most.
        if (q.transport == ControlRequest::Transport::udp && wire::headerSize + q.length > 1500)
            return CommandReply{camstatus::illegalValue, {}};
        std::vector<uint16_t> values;
        // Two bytes per register, high byte first: a length of 4 reads two registers, and a value
        // of 2000 (0x07D0) goes out as 07 D0.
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

// Opens the sockets first, then publishes the ports, then starts the threads, so no request is
// served before the registers show the real ports. A second call while running does nothing; after
// an exception running_ is still false and start() can be called again.
void NetCamSim::start() {
    if (running_.load()) return;
    stopping_ = false;
    try {
        if (options_.tcpEnabled) {
            tcpListen_ = bindSocket(true, options_.bindAddress, options_.tcpControlPort);
            if (sock::listen(tcpListen_, 16) != 0) throw std::runtime_error("netcam sim: listen failed");
            tcpPort_ = sock::boundPort(tcpListen_);
        }
        if (options_.udpEnabled) {
            udpSocket_ = bindSocket(false, options_.bindAddress, options_.udpControlPort);
            udpPort_ = sock::boundPort(udpSocket_);
        }
    } catch (...) {
        if (tcpListen_ != sock::none) sock::close(tcpListen_);
        tcpListen_ = sock::none;
        throw;
    }
    registers_.set(reg::netPort1, tcpPort_);
    registers_.set(reg::netPort2, udpPort_);
    {
        // The ports it listens on are this camera's own: restoring the
        // defaults or the saved configuration keeps them.
        std::lock_guard lock(mutex_);
        for (auto* saved : {&defaults_, &nvm_}) {
            (*saved)[reg::netPort1] = tcpPort_;
            (*saved)[reg::netPort2] = udpPort_;
        }
    }
    running_ = true;
    if (tcpListen_ != sock::none) acceptThread_ = std::thread([this] { tcpAcceptLoop(); });
    if (udpSocket_ != sock::none) udpThread_ = std::thread([this] { udpLoop(); });
}

void NetCamSim::stop() {
    if (!running_.exchange(false)) return;
    {
        // Set under the mutex so that interruptibleSleep() cannot test stopping_, miss this change
        // and then sleep through the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    // The accept thread is joined before the lists are emptied below: once it has ended, no
    // connection can be added to them.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connectionThreads_);
        tcpConnectionsLive_.clear();
    }
    // Joined without mutex_, since a connection thread may still need it in silentNow() or
    // dispatch() before it sees stopping_.
    for (auto& t : threads) t.join();
    if (tcpListen_ != sock::none) sock::close(tcpListen_);
    if (udpSocket_ != sock::none) sock::close(udpSocket_);
    tcpListen_ = udpSocket_ = sock::none;
}

// The connections are closed by their own threads, which notice dropRequest within about 20 ms
// while waiting for data. The list is copied so that mutex_ is free during the wait, which ends
// after 5 seconds for all of them together, closed or not.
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

bool NetCamSim::silentNow() const {
    if (silent_.load()) return true;
    std::lock_guard lock(mutex_);
    return Clock::now() < silentUntil_;
}

// True when the whole time passed, false when stop() cut it short.
bool NetCamSim::interruptibleSleep(uint32_t ms) {
    std::unique_lock lock(mutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

// The first failed check decides the status, so a request with both a wrong version and a bad
// header checksum is answered with badProtocolVersion.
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
        // The handler is copied and called after the lock is released: a write to the
        // configuration command register takes mutex_ again in its hook.
        if (auto it = handlers_.find(q.command); it != handlers_.end()) handler = it->second;
    }
    if (!handler) return CommandReply{camstatus::unknownCommand, {}};
    return handler(q, *this);
}

// Turns a reply into the bytes to send, with the fault worked in; an empty result means send
// nothing. The command has already run by then, so a write whose answer is dropped has still taken
// effect. The delay blocks the calling thread: one TCP connection, or all UDP requests.
std::vector<uint8_t> NetCamSim::answer(const ControlRequest& q, CommandReply reply,
                                       const std::optional<FaultSpec>& fault) {
    if (reply.silent) return {};
    uint32_t delay = responseDelayMs_.load();
    FaultKind kind = fault ? fault->kind : FaultKind::delay;
    // Adds to the general delay: 20 ms set for all answers and 100 ms in the fault make 120 ms.
    if (fault && kind == FaultKind::delay) delay += fault->delayMs;
    if (delay != 0 && !interruptibleSleep(delay)) return {};
    if (!fault || kind == FaultKind::delay)
        return wire::encodeResponse(q.command, q.subCommand, reply.status, q.address, reply.payload);

    uint8_t command = q.command;
    if (kind == FaultKind::drop || kind == FaultKind::hold) return {}; // a held answer is kept by the UDP loop
    if (kind == FaultKind::statusByte) {
        reply.status = fault->statusByte;
        reply.payload.clear();
    }
    if (kind == FaultKind::shortPayload && reply.payload.size() >= 2) reply.payload.resize(reply.payload.size() - 2);
    if (kind == FaultKind::longPayload && !reply.payload.empty())
        reply.payload.insert(reply.payload.end(), {0xA5, 0x5A});
    if (kind == FaultKind::wrongCommand) command = static_cast<uint8_t>(command + 1);
    std::vector<uint8_t> m = wire::encodeResponse(command, q.subCommand, reply.status, q.address, reply.payload);
    switch (kind) {
    case FaultKind::wrongProtocolVersion:
        m[2] = 2;
        // Without a new checksum the client could reject the message for that instead of for its
        // version.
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
        if (sock::waitReadable(tcpListen_, 50) <= 0) continue;
        sock::Socket fd = sock::accept(tcpListen_);
        if (fd == sock::none) continue;
        tcpAccepted_.fetch_add(1);
        auto conn = std::make_shared<TcpConnection>();
        conn->fd = fd;
        std::lock_guard lock(mutex_);
        // Reap the threads of connections that ended, so a long run does not pile them up.
        for (size_t i = 0; i < tcpConnectionsLive_.size();) {
            // Entry i of connectionThreads_ belongs to entry i of tcpConnectionsLive_, so both are
            // erased and appended together. After an erase i stays, as the next entry has moved
            // into its place.
            if (tcpConnectionsLive_[i]->done.load()) {
                // Joining with mutex_ held cannot deadlock, because a connection thread sets done
                // as its last step, after its last use of the mutex.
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
    const sock::Socket fd = conn->fd;
    // Reads exactly n bytes; false on end of stream, error, stop or a drop request.
    auto readExact = [&](uint8_t* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (stopping_.load() || conn->dropRequest.load() != 0) return false;
            if (sock::waitReadable(fd, 20) <= 0) continue;
            long k = sock::receive(fd, out + got, n - got);
            if (k < 0 && sock::isTransient(sock::lastError())) continue;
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
        uint32_t length =
            (uint32_t{buffer[8]} << 24) | (uint32_t{buffer[9]} << 16) | (uint32_t{buffer[10]} << 8) | buffer[11];
        // A length alone does not mean that bytes follow: a register read uses the field for the
        // size wanted back, and waiting for them would stall the connection.
        if (wire::carriesPayload(command) && length > 0) {
            if (length > maxTcpPayload) break;
            buffer.resize(wire::headerSize + length);
            if (!readExact(buffer.data() + wire::headerSize, length)) break;
        }
        ControlRequest q = wire::decodeRequest(buffer.data(), buffer.size(), ControlRequest::Transport::tcp);
        if (sock::Endpoint peer; sock::peer(fd, peer)) {
            q.peerAddress = sock::ipv4Text(peer.address);
            q.peerPort = peer.port;
        }
        record(q);
        // The request is recorded but neither run nor answered, and takeFault() is not reached, so
        // no fault is spent on it. The command that starts a silent period is still answered,
        // since this check comes before dispatch().
        if (silentNow() || tcpMute_.load()) continue;
        std::optional<FaultSpec> fault = takeFault(q);
        // These end the connection before dispatch(), so unlike with a dropped answer the command
        // is not carried out.
        if (fault && (fault->kind == FaultKind::closeTcp || fault->kind == FaultKind::resetTcp)) {
            drop = fault->kind == FaultKind::resetTcp ? 2 : 1;
            break;
        }
        std::vector<uint8_t> out = answer(q, dispatch(q), fault);
        if (out.empty()) continue;
        if (!sock::sendAll(fd, out.data(), out.size())) break;
        answersSent_.fetch_add(1);
    }
    if (drop == 0) drop = conn->dropRequest.load();
    if (drop == 2) sock::setResetOnClose(fd);
    sock::close(fd);
    // Set last: closeTcpConnections() takes it to mean closed, and the accept loop then joins this
    // thread.
    conn->done = true;
}

void NetCamSim::udpLoop() {
    std::vector<uint8_t> buffer(65536);
    while (!stopping_.load()) {
        if (sock::waitReadable(udpSocket_, 50) <= 0) continue;
        sock::Endpoint from;
        long n = sock::receiveFrom(udpSocket_, buffer.data(), buffer.size(), &from);
        if (n < 0) continue;
        ControlRequest q = wire::decodeRequest(buffer.data(), static_cast<size_t>(n), ControlRequest::Transport::udp);
        q.peerAddress = sock::ipv4Text(from.address);
        q.peerPort = from.port;
        record(q);
        if (silentNow()) continue;
        // Answer to the reply block's address; a request without a usable
        // IPv4 block is answered to its sender.
        sock::Endpoint to = from;
        if (q.raw.size() >= wire::headerSize && q.replyIpVersion == 4) {
            std::memcpy(to.address.data(), q.replyAddress.data(), 4);
            to.port = q.replyPort;
        }
        std::optional<FaultSpec> fault = takeFault(q);
        // A held answer bypasses answer() and its delays. The loop goes on meanwhile, so answers
        // to later requests can overtake it.
        if (fault && fault->kind == FaultKind::hold) {
            hold(q, dispatch(q), to);
            continue;
        }
        std::vector<uint8_t> out = answer(q, dispatch(q), fault);
        if (out.empty()) continue;
        if (sock::sendTo(udpSocket_, out.data(), out.size(), to) >= 0) answersSent_.fetch_add(1);
    }
}

// The register values are taken now, as the camera answered: only the
// delivery waits.
void NetCamSim::hold(const ControlRequest& q, const CommandReply& reply, const sock::Endpoint& to) {
    if (reply.silent) return;
    std::lock_guard lock(mutex_);
    heldAnswers_.push_back({wire::encodeResponse(q.command, q.subCommand, reply.status, q.address, reply.payload), to});
}

size_t NetCamSim::releaseHeldAnswers() {
    std::vector<HeldAnswer> held;
    {
        // Taken out under the lock and sent without it. An answer whose send fails is gone and not
        // counted.
        std::lock_guard lock(mutex_);
        held.swap(heldAnswers_);
    }
    size_t sent = 0;
    for (const HeldAnswer& h : held) {
        if (sock::sendTo(udpSocket_, h.bytes.data(), h.bytes.size(), h.to) < 0) continue;
        answersSent_.fetch_add(1);
        ++sent;
    }
    return sent;
}

} // namespace vyo::sim::net
