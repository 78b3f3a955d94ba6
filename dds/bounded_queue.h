// The hand-over from a camera's frame thread to its publisher: push never
// waits, and when the publisher falls behind the oldest item goes (counted),
// so a slow or stalled subscriber cannot slow the camera. Between the
// publisher's own stages pushWaiting waits for room instead, so nothing is
// lost there and the stage before waits for the one after.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace vyo::dds {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // False (and the item dropped) once closed.
    bool push(T item) {
        std::optional<T> oldest; // released after the lock
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (items_.size() == capacity_) {
                oldest.emplace(std::move(items_.front()));
                items_.pop_front();
                ++dropped_;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for room, never drops; false (and the item dropped) once closed.
    bool pushWaiting(T item) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for an item; empty once closed and drained.
    std::optional<T> pop() {
        std::optional<T> item;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
            if (items_.empty()) return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        room_.notify_one();
        return item;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }

    uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<T> items_;
    bool closed_ = false;
    uint64_t dropped_ = 0;
};

} // namespace vyo::dds
