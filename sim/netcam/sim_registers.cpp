#include "netcam_sim.h"

namespace vyo::sim {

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
        if (auto it = readHooks_.find(a); it != readHooks_.end()) it->second(a, v);
        out.push_back(v);
    }
    return camstatus::ok;
}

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

void RegisterFile::restore(const std::map<uint16_t, uint16_t>& values) {
    std::lock_guard lock(mutex_);
    for (auto [a, v] : values) values_[a] = v;
}

} // namespace vyo::sim
