// Commands that write the camera's flash: an image or a firmware file.
#include "command_support.h"

#include <filesystem>

namespace vyotool {

namespace {

// Flash progress: a bar rewritten in place on a terminal, a line per step otherwise.
std::atomic<bool> progressTty{false};
std::atomic<int> lastPercent{-1};
std::atomic<const VyoApi*> progressApi{nullptr};
void VYO_CALL onProgress(VYO_Status status, uint8_t percentage) {
    if (status != VYO_StatusOk) {
        const VyoApi* api = progressApi.load();
        const std::string text = api ? api->statusText(status) : std::to_string(status);
        std::printf("%sflash failed at %u%%: %s\n", progressTty ? "\n" : "", percentage, text.c_str());
        std::fflush(stdout);
        return;
    }
    if (percentage == lastPercent.exchange(percentage)) return;
    const int filled = percentage / 5;
    std::printf("%s[%.*s%.*s] %3u%%%s", progressTty ? "\r" : "", filled, "####################", 20 - filled,
                "                    ", percentage, progressTty ? "" : "\n");
    std::fflush(stdout);
}

} // namespace

void runFlash(const ConnectionOptions& o, const std::string& file, int target, uint32_t flashId, uint32_t address) {
    if (target < 0 || target > 7) throw ArgumentError("--target must be 0 to 7");
    if (libraryFor(o, false) == LibraryKind::net && target == 3) {
        throw ArgumentError("Ethernet cameras refuse target 3");
    }
    const std::vector<uint8_t> image = readFile(file);
    if (image.empty()) throw ToolError(file + " is empty: nothing to write, nothing sent");
    if (image.size() > 0xFFFFFFFFu) throw ToolError(file + " is too large");
    Session s(o, changing);
    progressTty.store(vyo::os::stdoutIsTerminal());
    lastPercent.store(-1);
    progressApi.store(&s.api());
    VYO_FlashUpdateConfig req{};
    req.target = target;
    req.flashId = flashId;
    req.address = address;
    req.data = image.data();
    req.dataLen = static_cast<uint32_t>(image.size());
    const VYO_Status st = s.api().VYOflashUpdate(s.handle(), &req, onProgress);
    progressApi.store(nullptr);
    if (progressTty.load()) std::printf("\n");
    check(s.api(), st, "VYOflashUpdate");
    std::printf("flash update of %zu bytes done\n", image.size());
}

void runFirmware(const ConnectionOptions& o, const std::string& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) throw ToolError("cannot read " + file);
    // The library refuses it too; said here before any camera is opened.
    if (std::filesystem::file_size(file, ec) == 0 && !ec) {
        throw ToolError(file + " is empty: nothing to write, nothing sent");
    }
    Session s(o, changing);
    progressTty.store(vyo::os::stdoutIsTerminal());
    lastPercent.store(-1);
    progressApi.store(&s.api());
    const VYO_Status st = s.api().VYOfirmwareUpdate(s.handle(), file.c_str(), onProgress);
    progressApi.store(nullptr);
    if (progressTty.load()) std::printf("\n");
    check(s.api(), st, "VYOfirmwareUpdate");
    std::printf("firmware update done\n");
}

} // namespace vyotool
