// The file `vyo record` and the viewer write and `vyo play` reads: a 12-byte
// header ("VYOREC\r\n", then the format version as 32-bit little-endian, 1),
// then one record per frame: the frame's length n (32-bit little-endian), the
// CRC-32 of those four length bytes followed by the frame, then the frame's n
// bytes as VYOserializeFrame wrote them. Recordings of older tools are the
// serialized frames alone, back to back, and are still read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

namespace vyo::tool {

inline constexpr std::size_t recordingHeaderSize = 12;
inline constexpr std::size_t recordHeaderSize = 8;
inline constexpr uint32_t recordingVersion = 1;

enum class RecordingFormat {
    checked, // header and a checksum per frame
    plain,   // serialized frames back to back, no checks
    newer,   // our header with a version this tool does not know
    unknown, // neither
};
RecordingFormat recordingFormat(std::span<const uint8_t> file);

// One frame's record: length, checksum, the serialized frame.
std::vector<uint8_t> frameRecord(std::span<const uint8_t> frame);

// Writes a recording, header first. Every call says whether the bytes went out.
class RecordingWriter {
public:
    explicit RecordingWriter(const std::filesystem::path& path);
    bool ok() const { return ok_; }
    bool write(std::span<const uint8_t> frame);
    bool close();
    uint64_t bytes() const { return bytes_; }

private:
    bool put(std::span<const uint8_t> bytes);
    std::ofstream file_;
    bool ok_ = false;
    uint64_t bytes_ = 0;
};

struct RecordEntry {
    enum Kind { frame, damaged, truncated };
    Kind kind = frame;
    std::size_t index = 0;          // the frame's number in the file, from 0
    std::size_t offset = 0;         // where its record starts
    std::span<const uint8_t> bytes; // frame: the serialized frame
    bool lengthDamaged = false;     // damaged: the next record had to be searched for
    std::size_t resumeAt = 0;       // damaged, truncated: where reading goes on
};

// Reads the records of a checked recording. A record whose checksum fails is
// one damaged frame, skipped by its length when a record starts after it;
// otherwise (its length is what was damaged) the next record that checks is
// searched for. A record that runs past the end of the file, with nothing
// readable after it, is the last frame cut short.
class RecordingReader {
public:
    explicit RecordingReader(std::span<const uint8_t> file) : file_(file) {}
    bool next(RecordEntry& e);

private:
    bool recordAt(std::size_t pos) const;
    bool recordStartsAt(std::size_t pos) const;
    std::size_t findRecord(std::size_t from) const;
    std::span<const uint8_t> file_;
    std::size_t pos_ = recordingHeaderSize;
    std::size_t index_ = 0;
};

} // namespace vyo::tool
