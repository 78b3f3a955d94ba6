// Calibration files from the application's disk. Nothing outside the file may
// be read, and an accepted file installs exactly the stored value over the
// divisor for every component of every pixel.
#include <vector>

#include "common/byte_order.h"
#include "usbframes/calibration.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vyo::fuzz::ExactCopy file(data, size);
    // Inputs short of a whole file are grown with a repeating tail, so the
    // fuzzer reaches the pixel loop without writing 115 kB each time.
    if (size >= 2 && size < vyo::calibFileMinBytes && (data[0] & 1) != 0 && data[1] < 0x40) {
        std::vector<uint8_t> grown(vyo::calibFileMinBytes + data[1], 0);
        if (size > 2)
            for (std::size_t i = 0; i < grown.size(); ++i) grown[i] = data[2 + i % (size - 2)];
        file = vyo::fuzz::ExactCopy(grown.data(), grown.size());
    }
    std::vector<float> x(vyo::pixelCount, -7.0f), y(vyo::pixelCount, -7.0f), z(vyo::pixelCount, -7.0f);
    const VYO_Status st = vyo::parseCalibrationFile(file.span(), x.data(), y.data(), z.data());
    if (st != VYO_StatusOk) {
        FUZZ_CHECK(st == VYO_StatusInvalidParameter);
        return 0;
    }
    const uint8_t* f = file.data();
    FUZZ_CHECK(file.size() >= vyo::calibFileMinBytes);
    FUZZ_CHECK(vyo::loadLe16(f) == vyo::calibFirstMagic && vyo::loadLe16(f + 2) == vyo::calibSecondMagic);
    FUZZ_CHECK(vyo::loadLe16(f + 4) == vyo::calibVersion);
    FUZZ_CHECK(vyo::loadLe16(f + 10) == 160 && vyo::loadLe16(f + 12) == 120);
    const float divisor = static_cast<float>(vyo::loadLe16(f + 16));
    FUZZ_CHECK(divisor != 0.0f);
    for (std::size_t i = 0; i < vyo::pixelCount; ++i) {
        const uint8_t* p = f + vyo::calibPixelOffset + 6 * i;
        FUZZ_CHECK(x[i] == static_cast<float>(static_cast<int16_t>(vyo::loadLe16(p))) / divisor);
        FUZZ_CHECK(y[i] == static_cast<float>(static_cast<int16_t>(vyo::loadLe16(p + 2))) / divisor);
        FUZZ_CHECK(z[i] == static_cast<float>(static_cast<int16_t>(vyo::loadLe16(p + 4))) / divisor);
    }
    return 0;
}
