// Reading a named file into memory: the limits at their edges, the
// truncating mode, and the failures each caller maps to its own status.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_read.h"

namespace {

using vyo::FileRead;

std::string fileWith(const std::string& name, std::size_t bytes) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7));
    return path;
}

TEST(FileRead, LimitsAndTruncation) {
    // 200 000 bytes: several read pieces.
    const std::string path = fileWith("vyo_file_read_test.bin", 200000);
    struct Case {
        std::size_t maxBytes;
        vyo::Overflow overflow;
        FileRead outcome;
        std::size_t size;
    } cases[] = {
        {200000, vyo::Overflow::refuse, FileRead::ok, 200000},
        {199999, vyo::Overflow::refuse, FileRead::tooLarge, 0},
        {SIZE_MAX, vyo::Overflow::refuse, FileRead::ok, 200000},
        {70000, vyo::Overflow::keepFirst, FileRead::ok, 70000},
        {300000, vyo::Overflow::keepFirst, FileRead::ok, 200000},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes{1, 2, 3};
        EXPECT_EQ(vyo::readFileBytes(path.c_str(), bytes, c.maxBytes, c.overflow).outcome, c.outcome) << c.maxBytes;
        ASSERT_EQ(bytes.size(), c.size) << c.maxBytes;
        for (std::size_t i = 0; i < bytes.size(); i += 9973) EXPECT_EQ(bytes[i], static_cast<uint8_t>(i * 7));
    }
    std::filesystem::remove(path);
}

TEST(FileRead, MissingFileAndDirectory) {
    std::vector<uint8_t> bytes;
    const vyo::FileReadResult missing = vyo::readFileBytes("/nonexistent/vyo/file", bytes, 100);
    EXPECT_EQ(missing.outcome, FileRead::cannotOpen);
    EXPECT_EQ(missing.openError, ENOENT);
    // A directory opens like a file on some systems and then fails to read.
    const FileRead folder = vyo::readFileBytes(::testing::TempDir().c_str(), bytes, SIZE_MAX).outcome;
    EXPECT_TRUE(folder == FileRead::readFailed || folder == FileRead::cannotOpen);
    EXPECT_TRUE(bytes.empty());
}

} // namespace
