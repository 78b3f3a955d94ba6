// The built-in viewing direction of every pixel of the Q410's lens: unit
// vectors (X grows with the column, Y with the row, Z along the optical axis),
// used by every handle whose calibration file does not replace them.
#pragma once

#include "raw_format.h"

namespace vyo {

extern const float defaultDirectionX[pixelCount];
extern const float defaultDirectionY[pixelCount];
extern const float defaultDirectionZ[pixelCount];

} // namespace vyo
