// A handle's stream counters, for the statistics tests of both libraries.
#pragma once

#include <gtest/gtest.h>

#include "vyo/vyo.h"

inline VYO_StreamStatistics statisticsOf(VYO_Handle h) {
    VYO_StreamStatistics s{};
    s.structSize = sizeof s;
    EXPECT_EQ(VYOgetStreamStatistics(h, &s), VYO_StatusOk);
    return s;
}
