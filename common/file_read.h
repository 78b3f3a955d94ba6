// Reading a file the application names (firmware images, calibration data)
// into memory, in one place for both libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyo {

enum class FileRead { ok, cannotOpen, readFailed, tooLarge, outOfMemory };

struct FileReadResult {
    FileRead outcome = FileRead::ok;
    int openError = 0; // errno of a failed open
};

enum class Overflow { refuse, keepFirst };

// Reads the file in binary mode, in pieces rather than by its reported size,
// which a directory (it opens like a file) may give as nearly 2^63. More than
// maxBytes: tooLarge with out empty, or with keepFirst its first maxBytes.
FileReadResult readFileBytes(const char* path, std::vector<uint8_t>& out, std::size_t maxBytes,
                             Overflow overflow = Overflow::refuse) noexcept;

} // namespace vyo
