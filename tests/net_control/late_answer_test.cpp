// An answer that comes after its request gave up costs that request only:
// no later request takes it for its own. UDP answers carry no request id, so
// the channel is brought back in step after a failed exchange; over TCP the
// failed connection is replaced.
#include <gtest/gtest.h>

#include <thread>

#include "camera_fixture.h"

namespace vyo::test {
namespace {

constexpr uint16_t first = reg::netAddress1Low; // 0x0244 to 0x0247, each with a value of its own
constexpr uint32_t valueOf(uint16_t address) { return 0x1111u * (address - first + 1u); }

const char* const resyncReports[] = {"UDP control: Resynchronised, stale answers dropped",
                                     "UDP control: Resynchronised, no stale answer"};

bool resyncReported() {
    std::lock_guard lock(EventLog::get().mutex);
    for (const auto& e : EventLog::get().events)
        for (const char* text : resyncReports)
            if (e.text.rfind(text, 0) == 0) return true;
    return false;
}

class LateAnswerTest : public CameraTransportTest {
protected:
    void SetUp() override {
        CameraTransportTest::SetUp();
        for (uint16_t a = first; a < first + 4; ++a) cam.registers().set(a, static_cast<uint16_t>(valueOf(a)));
    }
    VYO_Status read(uint16_t address, uint32_t& value) { return VYOreadRegister(handle, address, &value, nullptr); }
};

// The camera answers the first read after 2.3 s, past the 2 s time-out, and
// every later one after 0.5 s: each later read gets its own register.
TEST_P(LateAnswerTest, LateAnswerCostsOnlyItsOwnRead) {
    cam.setResponseDelay(500);
    cam.injectFault({.kind = FaultKind::delay, .command = 3, .address = first, .delayMs = 1800});
    uint32_t value = 0xDEAD;
    EXPECT_EQ(read(first, value), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(value, 0xDEADu);
    if (GetParam() == Transport::tcp) {
        ASSERT_TRUE(eventually([&] { return VYOisConnected(handle) != 0; })) << "the dropped channel is reopened";
    }
    for (uint16_t a = first + 1; a < first + 4; ++a) {
        value = 0xDEAD;
        EXPECT_EQ(read(a, value), VYO_StatusOk) << std::hex << a;
        EXPECT_EQ(value, valueOf(a)) << "register 0x" << std::hex << a << " read another register's value";
    }
    EXPECT_EQ(resyncReported(), GetParam() == Transport::udp) << EventLog::get().dump();
}

INSTANTIATE_TEST_SUITE_P(Transports, LateAnswerTest, testing::Values(Transport::tcp, Transport::udp), transportName);

using LateUdpAnswerTest = LateAnswerTest;

// An answer held up longer than the resynchronisation comes in while a later
// read of another register waits for its own answer: it names another
// register, so the read fails instead of taking it.
TEST_P(LateUdpAnswerTest, AnswerLaterThanTheResyncNamesAnotherRegisterAndIsRefused) {
    cam.injectFault({.kind = FaultKind::hold, .command = 3, .address = first});
    uint32_t value = 0xDEAD;
    EXPECT_EQ(read(first, value), VYO_StatusDeviceUnreachable);
    cam.setResponseDelay(1000);
    VYO_Status status = VYO_StatusRuntimeError;
    value = 0xDEAD;
    std::thread reader([&] { status = read(first + 2, value); });
    const bool asked = cam.waitForRequest(
                           [](const auto& r) { return r.command == 3 && r.registerAddress() == first + 2; }, 20s)
                           .has_value();
    EXPECT_EQ(cam.releaseHeldAnswers(), 1u);
    reader.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(status, VYO_StatusProtocolViolation);
    EXPECT_EQ(value, 0xDEADu);
    cam.setResponseDelay(0);
    EXPECT_EQ(readOne(first + 3), valueOf(first + 3)) << "in step again";
}

INSTANTIATE_TEST_SUITE_P(Udp, LateUdpAnswerTest, testing::Values(Transport::udp), transportName);

} // namespace
} // namespace vyo::test
