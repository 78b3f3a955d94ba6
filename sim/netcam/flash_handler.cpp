/*
 * Plays the camera's side of a flash update: requests reach onFlash through the registered
 * commands, are gathered into a FlashImage, and a finished image arms the values that the update
 * status register then reads out one by one. The callbacks and the test's accessors share all
 * state under one mutex. The callbacks capture this handler, so the camera must outlive it and the
 * destructor has to replace them.
 */
#include "flash_handler.h"

namespace vyo::sim::net {

FlashHandler::FlashHandler(NetCamSim& camera) : camera_(camera) {
    for (uint8_t command : {11, 12, 13, 21, 22, 31})
        camera_.registerCommand(command, [this](const ControlRequest& r, NetCamSim&) { return onFlash(r); });
    camera_.registers().set(reg::updateStatus, 0);
    camera_.registers().setReadHook(reg::updateStatus, [this](uint16_t, uint16_t& value) { onStatusRead(value); });
}

FlashHandler::~FlashHandler() {
    for (uint8_t command : {11, 12, 13, 21, 22, 31}) camera_.registerCommand(command, {});
    camera_.registers().setReadHook(reg::updateStatus, [](uint16_t, uint16_t&) {});
}

void FlashHandler::setStatusSequence(std::vector<uint16_t> values) {
    std::lock_guard lock(mutex_);
    sequence_ = std::move(values);
}

void FlashHandler::setCorruptReceived(bool corrupt) {
    std::lock_guard lock(mutex_);
    corrupt_ = corrupt;
}

std::vector<FlashImage> FlashHandler::images() const {
    std::lock_guard lock(mutex_);
    return images_;
}

size_t FlashHandler::flashRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

CommandReply FlashHandler::onFlash(const ControlRequest& r) {
    std::lock_guard lock(mutex_);
    ++requests_;
    // A refused request still counts in requests_, but leaves a UDP transfer in progress as it
    // was.
    if (!r.payloadChecksumOk || (r.flags & 1) != 0) return {camstatus::badPayloadChecksum, {}};
    FlashImage image;
    if (r.transport == ControlRequest::Transport::tcp) {
        image.transport = r.transport;
        image.command = r.command;
        image.subCommand = r.subCommand;
        image.address = r.address;
        image.bytes = r.payload;
        image.packetSizes.push_back(static_cast<uint32_t>(r.payload.size()));
        if (corrupt_ && !image.bytes.empty()) image.bytes[0] ^= 1;
        image.crcOk = !corrupt_;
        complete(std::move(image));
        return {};
    }
    // Packet 1 always starts afresh, dropping an unfinished image.
    if (r.packetNumber == 1 || !inTransfer_) {
        current_ = FlashImage{};
        current_.transport = r.transport;
        current_.command = r.command;
        current_.subCommand = r.subCommand;
        current_.address = r.address;
        current_.announcedLength = r.totalLength;
        inTransfer_ = true;
    }
    current_.bytes.insert(current_.bytes.end(), r.payload.begin(), r.payload.end());
    current_.packetSizes.push_back(static_cast<uint32_t>(r.payload.size()));
    current_.packetNumbers.push_back(r.packetNumber);
    // With 2000 bytes announced, packets of 768, 768 and 464 bytes complete the image at the
    // third.
    if (current_.bytes.size() >= current_.announcedLength) {
        // The flip must come before the CRC is computed, or the mismatch would not show.
        if (corrupt_ && !current_.bytes.empty()) current_.bytes[0] ^= 1;
        current_.crcOk = wire::crc32Ieee(current_.bytes.data(), current_.bytes.size()) == r.imageCrc;
        inTransfer_ = false;
        complete(std::move(current_));
    }
    return {};
}

// Caller holds mutex_.
void FlashHandler::complete(FlashImage image) {
    // The sequence is copied here, so a later setStatusSequence affects only the next transfer.
    pending_ = image.crcOk ? sequence_ : std::vector<uint16_t>{5};
    images_.push_back(std::move(image));
}

void FlashHandler::onStatusRead(uint16_t& value) {
    std::lock_guard lock(mutex_);
    // With nothing pending the register keeps its stored value, 0 from the constructor.
    if (pending_.empty()) return;
    value = pending_.front();
    if (pending_.size() > 1) pending_.erase(pending_.begin());
}

} // namespace vyo::sim::net
