/*
 * Reads a file into a byte vector that grows piece by piece until the file ends or the limit is
 * reached, then picks the outcome from the stream's error state and the size reached. Failures
 * after the open swap the vector with an empty one, which gives its memory back where clear()
 * would keep it.
 */
#include "file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

namespace vyo {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

constexpr std::size_t pieceBytes = 64 * 1024;

} // namespace

FileReadResult readFileBytes(const char* path, std::vector<uint8_t>& out, std::size_t maxBytes,
                             Overflow overflow) noexcept {
    out.clear();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return {FileRead::cannotOpen, errno};
    // One byte past the limit tells a file of exactly maxBytes from a longer one.
    const std::size_t limit = overflow == Overflow::refuse && maxBytes != SIZE_MAX ? maxBytes + 1 : maxBytes;
    try {
        while (out.size() < limit) {
            const std::size_t at = out.size();
            out.resize(at + std::min(pieceBytes, limit - at));
            const std::size_t got = std::fread(out.data() + at, 1, out.size() - at, file.get());
            // Trimming to what arrived keeps size() equal to the bytes read so far. With refuse
            // and maxBytes 100000 the limit is 100001, so the pieces asked for are 65536 and then
            // 34465 bytes.
            out.resize(at + got);
            if (got == 0 || std::ferror(file.get()) != 0) break;
        }
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(out);
        return {FileRead::outOfMemory, 0};
    }
    if (std::ferror(file.get()) != 0) {
        std::vector<uint8_t>().swap(out);
        return {FileRead::readFailed, 0};
    }
    if (overflow == Overflow::refuse && out.size() > maxBytes) {
        std::vector<uint8_t>().swap(out);
        return {FileRead::tooLarge, 0};
    }
    return {};
}

} // namespace vyo
