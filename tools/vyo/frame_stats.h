// Frames received and frames missed, found by gaps in the frame counter,
// which is the only trace a frame lost on the way leaves.
#pragma once

#include <cstdint>

namespace vyo::tool {

struct FrameStats {
    // Ethernet cameras count frames in 16 bits, the Q410 in 32.
    explicit FrameStats(int counterBits) : counterBits(counterBits) {}
    // The next counter starts afresh: a jump that lost nothing (a recording
    // sought through) is no gap.
    void resync() { resynced = true; }
    void add(uint32_t counter) {
        ++received;
        if (received > 1 && !resynced) {
            const uint64_t modulus = uint64_t{1} << counterBits;
            const uint64_t step = (uint64_t{counter} + modulus - last) % modulus;
            // A step back or a jump of half the counter's range is a
            // restarted camera, not a loss; a repeated counter loses nothing.
            if (step > 1 && step < modulus / 2) missed += step - 1;
        }
        last = counter;
        resynced = false;
    }
    int counterBits;
    uint64_t received = 0, missed = 0;
    uint32_t last = 0;
    bool resynced = false;
};

} // namespace vyo::tool
