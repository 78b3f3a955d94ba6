// The register file and the camera's register map on it.
#include "netcam_sim.h"

#include <algorithm>
#include <chrono>

#include "sim_socket.h"

namespace vyo::sim::net {

// The counter is wider than the addresses: with last at 0xFFFF a 16-bit one would wrap to 0 and
// never end.
void RegisterFile::map(uint16_t first, uint16_t last) {
    std::lock_guard lock(mutex_);
    for (uint32_t a = first; a <= last; ++a) mapped_[a] = true;
}

bool RegisterFile::mapped(uint16_t address) const {
    std::lock_guard lock(mutex_);
    return mapped_[address];
}

uint16_t RegisterFile::get(uint16_t address) const {
    std::lock_guard lock(mutex_);
    return values_[address];
}

// Stores directly, past hooks and observers, and maps the address; the checks apply to write()
// alone.
void RegisterFile::set(uint16_t address, uint16_t value) {
    std::lock_guard lock(mutex_);
    mapped_[address] = true;
    values_[address] = value;
}

void RegisterFile::setWriteHook(uint16_t address, WriteHook hook) {
    std::lock_guard lock(mutex_);
    writeHooks_[address] = std::move(hook);
}

void RegisterFile::setReadHook(uint16_t address, ReadHook hook) {
    std::lock_guard lock(mutex_);
    readHooks_[address] = std::move(hook);
}

void RegisterFile::addWriteObserver(uint16_t address, WriteObserver observer) {
    std::lock_guard lock(mutex_);
    writeObservers_.emplace(address, std::move(observer));
}

// The whole range is checked first, so a failed read leaves out empty. Sums are kept in 32 bits:
// reading two registers from 0xFFFF reaches 0x10000 and is refused instead of wrapping to 0.
uint8_t RegisterFile::read(uint16_t first, uint32_t count, std::vector<uint16_t>& out) const {
    std::lock_guard lock(mutex_);
    out.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t a = first + i;
        if (a > 0xFFFF || !mapped_[a]) return camstatus::invalidAddress;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t a = static_cast<uint16_t>(first + i);
        uint16_t v = values_[a];
        // The hook changes the copy sent back, not the stored value.
        if (auto it = readHooks_.find(a); it != readHooks_.end()) it->second(a, v);
        out.push_back(v);
    }
    return camstatus::ok;
}

// Runs in four steps under one lock: check the addresses, ask the hooks, store, tell the
// observers. Hooks and observers therefore run with the mutex held, and one that calls back into
// the register file needs it to be lockable again by the same thread.
uint8_t RegisterFile::write(uint16_t first, const std::vector<uint16_t>& values) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t a = first + i;
        if (a > 0xFFFF || !mapped_[a]) return camstatus::invalidAddress;
    }
    // Validate every value before storing any, so a refused write changes nothing.
    std::vector<uint16_t> accepted(values);
    for (size_t i = 0; i < values.size(); ++i) {
        uint16_t a = static_cast<uint16_t>(first + i);
        if (auto it = writeHooks_.find(a); it != writeHooks_.end()) {
            // The hook may replace accepted[i]; what it leaves there is what gets stored and
            // passed to the observers.
            uint8_t status = it->second(a, accepted[i], values_[a]);
            if (status != camstatus::ok) return status;
        }
    }
    for (size_t i = 0; i < values.size(); ++i) values_[first + i] = accepted[i];
    for (size_t i = 0; i < values.size(); ++i) {
        auto [from, to] = writeObservers_.equal_range(static_cast<uint16_t>(first + i));
        for (auto it = from; it != to; ++it) it->second(static_cast<uint16_t>(first + i), accepted[i]);
    }
    return camstatus::ok;
}

std::map<uint16_t, uint16_t> RegisterFile::snapshot() const {
    std::lock_guard lock(mutex_);
    std::map<uint16_t, uint16_t> out;
    for (uint32_t a = 0; a <= 0xFFFF; ++a)
        if (mapped_[a]) out[static_cast<uint16_t>(a)] = values_[a];
    return out;
}

// No hook or observer runs, and addresses missing from values keep what they hold.
void RegisterFile::restore(const std::map<uint16_t, uint16_t>& values) {
    std::lock_guard lock(mutex_);
    for (auto [a, v] : values) values_[a] = v;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t modulationUnits[] = {500, 750, 1000, 1500, 2000, 2500, 3000};

} // namespace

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
    // The low 16 bits, then the high ones: 0x00012345 becomes 0x2345 and 0x0001.
    r.set(reg::serialLow, static_cast<uint16_t>(options_.serialNumber));
    r.set(reg::serialHigh, static_cast<uint16_t>(options_.serialNumber >> 16));
    r.set(reg::configResult, 1);
    const sock::Ipv4 b = sock::requireIpv4(options_.bindAddress);
    r.set(reg::netAddress1High, static_cast<uint16_t>((b[0] << 8) | b[1]));
    r.set(reg::netAddress1Low, static_cast<uint16_t>((b[2] << 8) | b[3]));
    r.set(reg::netAddress2High, 0xFF00);
    r.set(reg::netAddress2Low, 0x0000);
    setDataTarget(dataTargetAddress_, dataTargetPort_);

    r.setWriteHook(reg::mode, [this](uint16_t, uint16_t& value, uint16_t old) {
        const auto& ok = options_.supportedModeFields;
        // Only bits 3 to 10 are looked up, so 0x0009 is searched for as 0x0008. If the field is
        // not supported the whole old value stays, yet the write reports success, and a client
        // notices only by reading back.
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
        // The unlock is read and cleared before the outcome is decided, so a command that fails
        // uses it up too, and a saved snapshot holds 0 there. Without it the outcome is 2 and
        // nothing is saved or restored.
        bool unlocked = registers_.get(reg::unlock) == options_.unlockValue;
        registers_.set(reg::unlock, 0); // one command per unlock
        std::lock_guard lock(mutex_);
        uint16_t outcome = unlocked ? configOutcome_ : uint16_t{2};
        if (outcome == 1) {
            if (value == saveConfigCommand) nvm_ = registers_.snapshot();
            else registers_.restore(defaults_);
        }
        // Both times count from now: with 500 ms busy and 200 ms silent, new requests go
        // unanswered for 200 ms, then configResult reads 0 until 500 ms have passed and the
        // outcome after that.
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
    // Taken last, so that the defaults hold the values set above, data target included.
    defaults_ = registers_.snapshot();
    nvm_ = defaults_;
}

// Applies to unlocked commands from now on: 1 carries them out, another value is only reported.
void NetCamSim::setConfigCommandOutcome(uint16_t value) {
    std::lock_guard lock(mutex_);
    configOutcome_ = value;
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
    const sock::Ipv4 b = sock::requireIpv4(address);
    // The registers are set before mutex_ is taken, because the configuration command's hook takes
    // the register file's lock first and mutex_ second; the reverse order here could deadlock.
    registers_.set(reg::netAddress3High, static_cast<uint16_t>((b[0] << 8) | b[1]));
    registers_.set(reg::netAddress3Low, static_cast<uint16_t>((b[2] << 8) | b[3]));
    registers_.set(reg::netPort3, port);
    std::lock_guard lock(mutex_);
    dataTargetAddress_ = address;
    dataTargetPort_ = port;
}

} // namespace vyo::sim::net
