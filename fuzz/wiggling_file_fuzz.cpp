// Wiggling tables from the application's disk, as the upload payload: four
// bytes per table byte, padded to a multiple of four entries, each entry the
// byte, a zero and its 16-bit index.
#include "usbframes/calibration.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vyo::fuzz::ExactCopy table(data, size);
    const std::vector<uint8_t> payload = vyo::wigglingPayload(table.span());
    const std::size_t padded = (size + 3) / 4 * 4;
    FUZZ_CHECK(payload.size() == 4 * padded);
    for (std::size_t i = 0; i < padded; ++i) {
        FUZZ_CHECK(payload[4 * i] == (i < size ? data[i] : 0));
        FUZZ_CHECK(payload[4 * i + 1] == 0);
        FUZZ_CHECK((payload[4 * i + 2] | payload[4 * i + 3] << 8) == (i & 0xFFFF));
    }
    return 0;
}
