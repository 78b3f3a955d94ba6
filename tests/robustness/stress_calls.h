// What the stress suites of both libraries do alike: application threads
// calling a handle's functions while frames stream, and a frame callback
// that closes its own handle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vyo/vyo.h"

namespace vyo::test::stress {

// Threads calling the functions of a list in turn (thread t begins at entry
// t, and each call is told its thread's number) until stopped, counting the
// calls made and those not answered with VYO_StatusOk.
class CallsFromThreads {
public:
    using Call = std::function<VYO_Status(int thread)>;
    CallsFromThreads(int threads, std::vector<Call> calls) : list_(std::move(calls)) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t] {
                for (std::size_t n = static_cast<std::size_t>(t); !stop_; ++n) {
                    const VYO_Status s = list_[n % list_.size()](t);
                    if (s != VYO_StatusOk) ++wrong_;
                    ++calls_;
                }
            });
        }
    }
    ~CallsFromThreads() { stop(); }
    CallsFromThreads(const CallsFromThreads&) = delete;
    CallsFromThreads& operator=(const CallsFromThreads&) = delete;

    void stop() {
        stop_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    long calls() const { return calls_.load(); }
    int wrong() const { return wrong_.load(); }

private:
    const std::vector<Call> list_;
    std::atomic<bool> stop_{false};
    std::atomic<long> calls_{0};
    std::atomic<int> wrong_{0};
    std::vector<std::thread> threads_;
};

// A frame callback that closes its own handle on its first frame: what that
// close returned, and how many frames came after it. One at a time.
class SelfClosingCallback {
public:
    SelfClosingCallback() { current_ = this; }
    ~SelfClosingCallback() { current_ = nullptr; }
    SelfClosingCallback(const SelfClosingCallback&) = delete;
    SelfClosingCallback& operator=(const SelfClosingCallback&) = delete;

    static void VYO_CALL onFrame(VYO_Handle h, VYO_Frame*) {
        SelfClosingCallback* self = current_.load();
        if (self == nullptr) return;
        if (!self->armed_.exchange(false)) {
            ++self->framesAfter_;
            return;
        }
        VYO_Handle own = h;
        const VYO_Status s = VYOclose(&own);
        std::lock_guard lock(self->mutex_);
        self->result_ = s;
        self->cv_.notify_all();
    }
    // The status the callback's close returned; none when no frame came within the bound.
    std::optional<VYO_Status> closeResult(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, bound, [this] { return result_.has_value(); });
        return result_;
    }
    int framesAfter() const { return framesAfter_.load(); }

private:
    inline static std::atomic<SelfClosingCallback*> current_{nullptr};
    std::atomic<bool> armed_{true};
    std::atomic<int> framesAfter_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<VYO_Status> result_;
};

} // namespace vyo::test::stress
