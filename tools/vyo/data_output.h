// Lossless files of frame channels, for computing on: NumPy arrays of the
// channels as they are, and an organised point cloud in the binary PCD format.
#pragma once

#include <string>

#include "image_output.h"

namespace vyo::tool {

// The NumPy type of a channel's pixels ("<u2", "<i2", "<u4", "<f4"; other
// formats by their size), or empty for a channel without data bytes.
std::string npyType(VYO_DataFormat format);

// The channel's pixels unchanged, as a (yRes, xRes) array (.npy version 1.0).
void writeNpy(const std::string& path, const ChannelView& channel);

// One point per pixel, row by row (WIDTH xRes, HEIGHT yRes), x y z in metres
// as 32-bit floats and, with amplitudes, intensity; a pixel without a
// measurement (all zero or not finite) has NaN coordinates. Returns the
// number of points with coordinates.
std::size_t writePointCloudPcd(const std::string& path, const ChannelView& x, const ChannelView& y,
                               const ChannelView& z, const ChannelView* amplitude);

} // namespace vyo::tool
