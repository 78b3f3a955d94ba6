/*
 * Writes recordings and reads them back, picking up again after damaged stretches. Going out,
 * frameRecord wraps a frame with its length and checksum, and put passes it on until the first
 * failure, which stops all later output. Coming in, next checks the record at pos_; if that fails,
 * it either skips by the stored length, when what follows supports it, or searches byte by byte
 * for a record that checks. Entries are views into the caller's bytes, which must outlive them.
 */
#include "recording_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vyo::tool {

namespace {

constexpr uint8_t magic[8] = {'V', 'Y', 'O', 'R', 'E', 'C', '\r', '\n'};
// A serialized frame starts with its magic number and format version 1.
constexpr uint8_t frameStart[3] = {0x05, 0xB1, 0x01};
constexpr std::size_t smallestFrame = 27;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t recordCrc(const uint8_t* lengthBytes, std::span<const uint8_t> frame) {
    uLong crc = crc32(0L, lengthBytes, 4);
    // zlib takes at most 4 GiB - 1 per call; a record's frame is below that.
    crc = crc32(crc, frame.data(), static_cast<uInt>(frame.size()));
    return static_cast<uint32_t>(crc);
}

} // namespace

RecordingFormat recordingFormat(std::span<const uint8_t> file) {
    if (file.size() >= recordingHeaderSize && std::memcmp(file.data(), magic, sizeof magic) == 0) {
        // Every version but 1 is reported as newer, lower numbers included.
        return le32(file.data() + 8) == recordingVersion ? RecordingFormat::checked : RecordingFormat::newer;
    }
    if (file.size() >= sizeof frameStart && std::memcmp(file.data(), frameStart, sizeof frameStart) == 0) {
        return RecordingFormat::plain;
    }
    return RecordingFormat::unknown;
}

std::vector<uint8_t> frameRecord(std::span<const uint8_t> frame) {
    std::vector<uint8_t> out(recordHeaderSize + frame.size());
    // The length must be in place before the checksum, which is computed over these four bytes
    // too. A 27-byte frame gives 1B 00 00 00 and a record of 35 bytes.
    putLe32(out.data(), static_cast<uint32_t>(frame.size()));
    putLe32(out.data() + 4, recordCrc(out.data(), frame));
    std::copy(frame.begin(), frame.end(), out.begin() + recordHeaderSize);
    return out;
}

RecordingWriter::RecordingWriter(const std::filesystem::path& path) {
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) return;
    uint8_t header[recordingHeaderSize];
    std::memcpy(header, magic, sizeof magic);
    putLe32(header + 8, recordingVersion);
    ok_ = true;
    put(header);
}

bool RecordingWriter::put(std::span<const uint8_t> bytes) {
    if (!ok_) return false;
    file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ok_ = static_cast<bool>(file_);
    if (ok_) bytes_ += bytes.size();
    return ok_;
}

bool RecordingWriter::write(std::span<const uint8_t> frame) {
    // Keeps header plus frame below 2^32, so the 32-bit length loses nothing. A refused frame
    // clears ok_, and later writes then fail as well.
    if (frame.size() > 0xFFFFFFFFu - recordHeaderSize) return ok_ = false;
    return put(frameRecord(frame));
}

bool RecordingWriter::close() {
    if (!file_.is_open()) return false;
    file_.close();
    // Closing flushes what the stream still buffers, so a write error may show only here.
    if (!file_) ok_ = false;
    return ok_;
}

bool RecordingReader::recordAt(std::size_t pos) const {
    if (file_.size() - pos < recordHeaderSize) return false;
    const uint8_t* p = file_.data() + pos;
    const uint32_t n = le32(p);
    // The length is unchecked input, so it is compared with the room left instead of being added
    // to pos, where it could overflow. pos must not lie beyond the end of the file.
    if (n > file_.size() - pos - recordHeaderSize) return false;
    return le32(p + 4) == recordCrc(p, {p + recordHeaderSize, n});
}

// A record header that may be whole although its frame does not check: a
// length that fits and a frame that starts as serialized frames do.
bool RecordingReader::recordStartsAt(std::size_t pos) const {
    if (file_.size() - pos < recordHeaderSize + sizeof frameStart) return false;
    const uint8_t* p = file_.data() + pos;
    return le32(p) <= file_.size() - pos - recordHeaderSize &&
           std::memcmp(p + recordHeaderSize, frameStart, sizeof frameStart) == 0;
}

std::size_t RecordingReader::findRecord(std::size_t from) const {
    for (std::size_t p = from; p + recordHeaderSize + smallestFrame <= file_.size(); ++p) {
        const uint8_t* start = file_.data() + p + recordHeaderSize;
        // Comparing three bytes first spares a checksum at nearly every position.
        if (std::memcmp(start, frameStart, sizeof frameStart) == 0 && recordAt(p)) return p;
    }
    return file_.size();
}

bool RecordingReader::next(RecordEntry& e) {
    if (pos_ >= file_.size()) return false;
    e = RecordEntry{};
    e.index = index_++;
    e.offset = pos_;
    const std::size_t left = file_.size() - pos_;
    if (recordAt(pos_)) {
        const uint32_t n = le32(file_.data() + pos_);
        e.bytes = file_.subspan(pos_ + recordHeaderSize, n);
        pos_ += recordHeaderSize + n;
        return true;
    }
    // With fewer than eight bytes left there is no whole length, and the largest value makes the
    // claim fail the test below.
    const uint64_t claimed =
        left < recordHeaderSize ? UINT64_MAX : recordHeaderSize + uint64_t{le32(file_.data() + pos_)};
    if (claimed <= left) {
        const std::size_t end = pos_ + static_cast<std::size_t>(claimed);
        // With 100 bytes left at 12 and a length of 40, end is 60. Accepting a mere record start
        // there lets two damaged neighbours be reported as two entries.
        if (end == file_.size() || recordAt(end) || recordStartsAt(end)) {
            e.kind = RecordEntry::damaged;
            e.resumeAt = pos_ = end;
            return true;
        }
    }
    const std::size_t found = findRecord(pos_ + 1);
    // A length that fits but leads nowhere counts as damaged, even when the search reaches the end
    // of the file.
    e.kind = found == file_.size() && claimed > left ? RecordEntry::truncated : RecordEntry::damaged;
    e.lengthDamaged = e.kind == RecordEntry::damaged;
    e.resumeAt = pos_ = found;
    return true;
}

} // namespace vyo::tool
