/*
 * Queues frames under a mutex and writes them to disk on one thread, in the order they came.
 * push() adds a frame and wakes drain(), which takes one at a time and gives up the lock while it
 * writes. finish() sets ending_, upon which drain() empties the queue and returns; a failed write
 * ends it sooner and discards what still waits.
 */
#include "view_recorder.h"

#include "view_json.h"
#include "view_state.h"

namespace vyo::tool {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Recorder::Recorder(fs::path path, std::string name) : path_(std::move(path)), name_(std::move(name)), file_(path_) {
    if (!file_.ok()) throw ApiError(500, "cannot write " + name_);
    // Copied before the thread starts: json() reads this copy, as drain() uses file_ without the
    // lock.
    bytes_ = file_.bytes();
    thread_ = std::thread([this] { drain(); });
}

Recorder::~Recorder() { finish(); }

void Recorder::push(Bytes frame) {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    if (queuedBytes_ + frame.size() > maxQueuedBytes) {
        ++dropped_;
        return;
    }
    queuedBytes_ += frame.size();
    queue_.push_back(std::move(frame));
    wake_.notify_one();
}

void Recorder::countDropped() {
    std::lock_guard lock(mutex_);
    ++dropped_;
}

bool Recorder::finish() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (!closed_) {
        closed_ = true;
        if (!file_.close()) failed_ = true;
    }
    return !failed_;
}

std::string Recorder::json() {
    std::lock_guard lock(mutex_);
    return JsonObject()
        .add("file", name_)
        .add("frames", written_)
        .add("bytes", bytes_)
        .add("dropped", dropped_)
        .add("failed", failed_)
        .str();
}

void Recorder::drain() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
        // Empty here means ending_ is set, so frames queued before finish() are still written.
        if (queue_.empty()) return;
        Bytes frame = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= frame.size();
        lock.unlock();
        const bool ok = file_.write(frame);
        const uint64_t written = file_.bytes();
        lock.lock();
        if (!ok) {
            failed_ = true;
            ending_ = true;
            queue_.clear();
            return;
        }
        ++written_;
        bytes_ = written;
    }
}

} // namespace vyo::tool
