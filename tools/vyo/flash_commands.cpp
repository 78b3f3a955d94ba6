// Commands that write the camera's flash: an image or a firmware file.
#include "command_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vyo::tool {

namespace {

// Flash progress: a bar rewritten in place on a terminal, a line per step otherwise.
std::atomic<bool> progressTty{false};
// -1 matches no uint8_t percentage, so the first report of a run prints even when it is 0.
std::atomic<int> lastPercent{-1};
// onProgress gets no user pointer, so the table it needs for error texts is passed through here;
// while this is null it prints the bare status number.
std::atomic<const VyoApi*> progressApi{nullptr};
void VYO_CALL onProgress(VYO_Status status, uint8_t percentage) {
    if (status != VYO_StatusOk) {
        const VyoApi* api = progressApi.load();
        const std::string text = api ? api->statusText(status) : std::to_string(status);
        std::printf("%sflash failed at %u%%: %s\n", progressTty ? "\n" : "", percentage, text.c_str());
        std::fflush(stdout);
        return;
    }
    // exchange stores the new value and hands back the old one, so a percentage repeated in a row
    // prints once.
    if (percentage == lastPercent.exchange(percentage)) return;
    // One mark per 5 percent: 47 gives 9 marks and 11 blanks, so the bar stays 20 wide and the
    // carriage return overwrites the old one completely.
    const int filled = percentage / 5;
    std::printf("%s[%.*s%.*s] %3u%%%s", progressTty ? "\r" : "", filled, "####################", 20 - filled,
                "                    ", percentage, progressTty ? "" : "\n");
    std::fflush(stdout);
}

// What the camera may hold after an update that Ctrl-C ended. Ethernet:
// below 75 % the image was still on its way, and the camera checks the whole
// image before it erases anything; from 75 % on it has the image and goes on
// by itself. USB: the camera runs its old firmware until the image is stored
// (committed), and the progress does not tell the transfer from the commit.
std::string interruptedUpdate(LibraryKind kind, int percent) {
    if (kind == LibraryKind::usb) {
        return "update interrupted: the camera keeps its previous firmware unless storing the new image had begun; "
               "then its flash may be partly written: run the update again before relying on the camera";
    }
    const std::string at = std::to_string(std::max(percent, 0)) + "%";
    if (percent < 75) {
        return "update interrupted during the transfer, at " + at +
               ": the camera got only part of the image, which it checks whole before erasing anything, so it keeps "
               "its present content; run the update again";
    }
    return "update interrupted after the image was sent, at " + at +
           ": the camera goes on erasing, writing and verifying by itself; leave it powered for a while, then check "
           "it (vyo info) and run the update again if it does not hold the new image";
}

// The library's update cannot be stopped halfway: on Ctrl-C the tool says
// what state the camera may be in and ends at once, with status 1.
class InterruptedUpdateWatch {
public:
    explicit InterruptedUpdateWatch(LibraryKind kind) : kind_(kind) {
        catchInterrupts();
        thread_ = std::thread([this] { watch(); });
    }
    ~InterruptedUpdateWatch() { finished(); }
    // The update returned: a Ctrl-C from now on changes nothing.
    void finished() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void watch() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (finished_) return;
                if (interrupted.load()) {
                    if (progressTty.load()) std::printf("\n");
                    std::fflush(stdout);
                    std::fprintf(stderr, "vyo: %s\n", interruptedUpdate(kind_, lastPercent.load()).c_str());
                    std::fflush(stderr);
                    std::_Exit(1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    LibraryKind kind_;
    std::mutex mutex_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace

void runFlash(const ConnectionOptions& o, const std::string& file, int target, std::optional<uint32_t> flashId,
              std::optional<uint32_t> address) {
    if (target < 0 || target > 7) throw ArgumentError("--target must be 0 to 7");
    const bool net = libraryFor(o, false) == LibraryKind::net;
    // The USB camera writes every image as firmware; an Ethernet camera reads
    // the flash id for target 2 and the address for targets 2 and 5.
    if (flashId && !(net && target == 2)) {
        throw ArgumentError(
            std::string("--flash-id is not used: ") +
            (net ? "only target 2 has several flashes" : "the USB camera writes every image as firmware"));
    }
    if (address && !(net && (target == 2 || target == 5))) {
        throw ArgumentError(
            std::string("--address is not used: ") +
            (net ? "only targets 2 and 5 take an address" : "the USB camera writes every image as firmware"));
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
    req.flashId = flashId.value_or(0);
    req.address = address.value_or(0);
    req.data = image.data();
    req.dataLen = static_cast<uint32_t>(image.size());
    InterruptedUpdateWatch watch(s.api().kind());
    const VYO_Status st = s.api().VYOflashUpdate(s.handle(), &req, onProgress);
    watch.finished();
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
    InterruptedUpdateWatch watch(s.api().kind());
    const VYO_Status st = s.api().VYOfirmwareUpdate(s.handle(), file.c_str(), onProgress);
    watch.finished();
    progressApi.store(nullptr);
    if (progressTty.load()) std::printf("\n");
    check(s.api(), st, "VYOfirmwareUpdate");
    std::printf("firmware update done\n");
}

} // namespace vyo::tool
