// Pictures and point clouds of frame channels: a colour-mapped depth PNG with
// a scale bar in metres, a grey amplitude PNG, a binary little-endian PLY.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/channel_view.h"
#include "vyo/vyo.h"

namespace vyo::tool {

using vyo::ChannelView;

// Pixel values as doubles, in metres for distance units, unchanged otherwise.
// Throws std::runtime_error for a format the tool cannot read.
std::vector<double> channelValues(const ChannelView& channel);

// Each writer throws std::runtime_error with the file name on failure.
void writeDistancePng(const std::string& path, const ChannelView& distances);
void writeAmplitudePng(const std::string& path, const ChannelView& amplitudes);
// 16-bit grey, row by row, values as they are (width x height of them).
void writeGrey16Png(const std::string& path, uint16_t width, uint16_t height, const std::vector<uint16_t>& values);
// Points whose coordinates are all zero or not finite carry no measurement
// and are left out; with amplitudes of the same size each point carries its
// own as the property "amplitude". Returns the number of points written.
std::size_t writePointCloudPly(const std::string& path, const ChannelView& x, const ChannelView& y,
                               const ChannelView& z, const ChannelView* amplitude = nullptr);

} // namespace vyo::tool
