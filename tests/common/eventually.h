// Waiting in tests for something another thread does: poll the condition
// until it holds or a generous deadline passes, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace vyo::test {

// True as soon as pred() holds; false when it still does not after timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vyo::test
