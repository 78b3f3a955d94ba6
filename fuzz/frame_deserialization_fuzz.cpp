// Serialized frames from outside: whatever deserializes must re-serialize to
// the bytes it was read from. The temperatures are the one exception the
// format makes: they are read as a signed 32-bit integer into a float (so
// negative temperatures survive), and only values a float holds exactly come
// back unchanged; the rest must come back as the float they became, and a
// second round trip must be exact.
#include <cmath>
#include <vector>

#include "common/byte_order.h"
#include "common/frame.h"
#include "fuzz_checks.h"
#include "common/serialization.h"

namespace {

constexpr std::size_t temperatureOffsets[] = {6, 10, 14};

uint32_t rewrittenTemperature(uint32_t stored) {
    const float f = static_cast<float>(static_cast<int32_t>(stored));
    return static_cast<uint32_t>(static_cast<int64_t>(f));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vyo::fuzz::ExactCopy input(data, size);
    uint32_t consumed = static_cast<uint32_t>(size);
    VYO_Frame* frame = reinterpret_cast<VYO_Frame*>(&consumed); // must be overwritten
    const VYO_Status st = vyo::deserializeFrame(&frame, input.data(), &consumed);
    if (st != VYO_StatusOk) {
        FUZZ_CHECK(frame == nullptr);
        FUZZ_CHECK(consumed == size); // a failed read leaves the count as it was
        return 0;
    }
    vyo::FramePtr owned(frame);
    FUZZ_CHECK(consumed <= size);
    vyo::fuzz::checkFrameShape(frame);

    uint32_t length = 0;
    FUZZ_CHECK(vyo::getSerializedLength(frame, &length) == VYO_StatusOk);
    FUZZ_CHECK(length == consumed);

    std::vector<uint8_t> again(length);
    uint32_t written = length;
    FUZZ_CHECK(vyo::serializeFrame(frame, again.data(), &written) == VYO_StatusOk);
    FUZZ_CHECK(written == length);
    for (std::size_t off : temperatureOffsets) {
        const uint32_t stored = vyo::loadLe32(input.data() + off);
        FUZZ_CHECK(vyo::loadLe32(again.data() + off) == rewrittenTemperature(stored));
        vyo::storeLe32(input.data() + off, rewrittenTemperature(stored));
    }
    FUZZ_CHECK(std::memcmp(again.data(), input.data(), length) == 0);

    // Written by us, read back: exact in every byte.
    VYO_Frame* second = nullptr;
    uint32_t secondLength = length;
    FUZZ_CHECK(vyo::deserializeFrame(&second, again.data(), &secondLength) == VYO_StatusOk);
    vyo::FramePtr ownedSecond(second);
    FUZZ_CHECK(secondLength == length);
    std::vector<uint8_t> third(length);
    uint32_t thirdLength = length;
    FUZZ_CHECK(vyo::serializeFrame(second, third.data(), &thirdLength) == VYO_StatusOk);
    FUZZ_CHECK(third == again);

    // One byte short of the total is refused and leaves the buffer alone.
    if (length > 0) {
        std::vector<uint8_t> small(length - 1, 0xA5);
        uint32_t cap = length - 1;
        FUZZ_CHECK(vyo::serializeFrame(frame, small.data(), &cap) == VYO_StatusOutOfMemory);
        for (uint8_t b : small) FUZZ_CHECK(b == 0xA5);
    }
    return 0;
}
