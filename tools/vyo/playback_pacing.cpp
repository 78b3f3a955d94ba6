/*
 * Starts with the fixed period for every frame, then replaces it wherever two neighbouring stamps
 * give a usable step; the median step decides the stamp unit.
 */
#include "playback_pacing.h"

#include <algorithm>

namespace vyo::tool {

PlaybackPacing playbackPacing(std::span<const uint32_t> timeStamps, std::chrono::microseconds fixed) {
    PlaybackPacing p;
    p.periods.assign(timeStamps.size(), fixed);
    std::vector<uint32_t> steps;
    for (std::size_t i = 0; i + 1 < timeStamps.size(); ++i) {
        if (timeStamps[i + 1] > timeStamps[i]) steps.push_back(timeStamps[i + 1] - timeStamps[i]);
    }
    if (steps.empty()) return p;
    auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    // A median of 33 means milliseconds, so that step lasts 33000 microseconds; a median of 33333
    // is taken as microseconds already.
    const int64_t unit = *middle > 1000 ? 1 : 1000; // microseconds per stamp unit
    for (std::size_t i = 0; i + 1 < timeStamps.size(); ++i) {
        if (timeStamps[i + 1] <= timeStamps[i]) continue; // a step back or a wrap
        const std::chrono::microseconds step{int64_t{timeStamps[i + 1] - timeStamps[i]} * unit};
        if (step > longestStampedStep) continue;
        p.periods[i] = step;
        ++p.stampedSteps;
    }
    return p;
}

} // namespace vyo::tool
