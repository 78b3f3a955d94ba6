/*
 * Checks the calls that turn status and event codes into text, and the version query with its
 * optional outputs. The text tests run from tables of code and expected string; a code without a
 * name must come out as its decimal number. The version tests compare against the constants in
 * library_expectations.h, because the same source is built for two libraries. Buffers and counters
 * are preset to marker values, so the tests can tell an output left alone from one that was
 * written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "library_expectations.h"
#include "vyo/vyo.h"

namespace {

struct NamedCase {
    int32_t value;
    const char* text;
};

// The enumerator's name, or the number for a value that has none ("value_minus3").
std::string caseName(const ::testing::TestParamInfo<NamedCase>& info) {
    // GoogleTest accepts only letters, digits and underscores in these names and needs them unique
    // within the suite, so "-3" cannot be used as it stands.
    const std::string text = info.param.text;
    if (text.starts_with("VYO_")) return text.substr(4);
    const std::string n = std::to_string(info.param.value);
    return "value_" + (n[0] == '-' ? "minus" + n.substr(1) : n);
}

class StatusText : public ::testing::TestWithParam<NamedCase> {};

TEST_P(StatusText, RendersEnumeratorNameOrDecimal) {
    char text[100];
    ASSERT_EQ(VYOstatusToString(GetParam().value, text, sizeof text), VYO_StatusOk);
    EXPECT_STREQ(text, GetParam().text);
}

// -3 and 1 have no status name and must appear as numbers. INT32_MIN is the edge for number
// formatting, since its positive counterpart does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusText,
    ::testing::Values(NamedCase{0, "VYO_StatusOk"}, NamedCase{-1, "VYO_StatusInvalidParameter"},
                      NamedCase{-2, "VYO_StatusIllegalOperation"}, NamedCase{-4, "VYO_StatusProtocolViolation"},
                      NamedCase{-5, "VYO_StatusTimeOut"}, NamedCase{-6, "VYO_StatusDeviceUnreachable"},
                      NamedCase{-10, "VYO_StatusInvalidAddress"}, NamedCase{-12, "VYO_StatusNotConnected"},
                      NamedCase{-14, "VYO_StatusInvalidProtocolVersion"},
                      NamedCase{-15, "VYO_StatusInvalidDataFormat"}, NamedCase{-16, "VYO_StatusRuntimeError"},
                      NamedCase{-17, "VYO_StatusOutOfMemory"}, NamedCase{-21, "VYO_StatusNotSupported"},
                      NamedCase{-22, "VYO_StatusFlashingFailed"}, NamedCase{-23, "VYO_StatusInvalidConfiguration"},
                      NamedCase{-24, "VYO_StatusCommunicationError"}, NamedCase{-25, "VYO_StatusInvalidFile"},
                      NamedCase{-26, "VYO_StatusUnexpectedDataFormat"},
                      // A camera code without a status of its own must not read as success.
                      NamedCase{-1024, "VYO_StatusUnmappedDeviceCode"}, NamedCase{-3, "-3"},
                      NamedCase{1, "1"}, NamedCase{INT32_MIN, "-2147483648"}),
    caseName);

class EventText : public ::testing::TestWithParam<NamedCase> {};

TEST_P(EventText, RendersEnumeratorNameOrDecimal) {
    char text[100];
    ASSERT_EQ(VYOeventIdToString(GetParam().value, text, sizeof text), VYO_StatusOk);
    EXPECT_STREQ(text, GetParam().text);
}

// The same number can mean different things in the two tables: -3 has a name here but none among
// the statuses.
INSTANTIATE_TEST_SUITE_P(
    Events, EventText,
    ::testing::Values(NamedCase{-10, "VYO_EventIdOutOfMemoryError"}, NamedCase{-7, "VYO_EventIdConnectionError"},
                      NamedCase{-5, "VYO_EventIdControlInterfaceError"},
                      NamedCase{-3, "VYO_EventIdDataInterfaceError"}, NamedCase{-2, "VYO_EventIdFatalError"},
                      NamedCase{-1, "VYO_EventIdGenericError"}, NamedCase{3, "VYO_EventIdConnectionEstablished"},
                      NamedCase{6, "VYO_EventIdOverTemperature"}, NamedCase{8, "VYO_EventIdInformation"},
                      NamedCase{9, "VYO_EventIdSuccess"}, NamedCase{4, "4"}, NamedCase{-5005, "-5005"}),
    caseName);

TEST(StatusText, BufferMustHoldTextAndTerminator) {
    const std::string name = "VYO_StatusOutOfMemory";
    char text[64];
    std::memset(text, 'x', sizeof text);
    // The name has 21 characters, so a size of 21 leaves no room for the terminator and is
    // refused; 22 is the smallest size that works.
    EXPECT_EQ(VYOstatusToString(-17, text, static_cast<uint16_t>(name.size())), VYO_StatusOutOfMemory);
    EXPECT_EQ(text[0], 'x') << "buffer must stay untouched";
    EXPECT_EQ(VYOstatusToString(-17, text, 0), VYO_StatusOutOfMemory);
    EXPECT_EQ(VYOeventIdToString(8, text, 0), VYO_StatusOutOfMemory);
    ASSERT_EQ(VYOstatusToString(-17, text, static_cast<uint16_t>(name.size() + 1)), VYO_StatusOk);
    EXPECT_EQ(text, name);
}

// The size of 100 would be enough, so the null pointer alone causes the refusal.
TEST(StatusText, NullBufferIsInvalidParameter) {
    EXPECT_EQ(VYOstatusToString(0, nullptr, 100), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOeventIdToString(4, nullptr, 100), VYO_StatusInvalidParameter);
}

TEST(Version, ReportsTheLibrarysNumbersAndBuildText) {
    uint32_t major = 0, minor = 0, nonFunc = 0;
    char build[64];
    uint16_t types[16];
    // The capacity of types on the way in, the number of codes written on the way out.
    uint32_t count = 16;
    ASSERT_EQ(VYOgetVersion(&major, &minor, &nonFunc, build, sizeof build, types, &count), VYO_StatusOk);
    EXPECT_EQ(major, expected.major);
    EXPECT_EQ(minor, expected.minor);
    EXPECT_EQ(nonFunc, expected.nonFunc);
    // The pattern is the form of the compiler's __DATE__ and __TIME__ joined by " - ". __DATE__
    // pads a one-digit day with a space, hence the [ 0-9] in front of the second digit.
    EXPECT_TRUE(std::regex_match(build, std::regex(R"([A-Z][a-z]{2} [ 0-9]\d \d{4} - \d\d:\d\d:\d\d)"))) << build;
    EXPECT_EQ(count, expected.distinctDeviceTypes);
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = i + 1; j < count; ++j) EXPECT_NE(types[i], types[j]) << "codes are distinct";
}

TEST(Version, AllNullDoesNothingAndPartialVersionPointersWriteNone) {
    EXPECT_EQ(VYOgetVersion(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), VYO_StatusOk);
    uint32_t major = 77, minor = 77;
    // The three version numbers are written together or not at all: with nonFunc missing, the call
    // succeeds and 77 stays in both variables.
    EXPECT_EQ(VYOgetVersion(&major, &minor, nullptr, nullptr, 0, nullptr, nullptr), VYO_StatusOk);
    EXPECT_EQ(major, 77u);
    EXPECT_EQ(minor, 77u);
}

// Outputs are handled in order, and the first one that does not fit ends the call. Four bytes
// cannot hold the build text, so the device types and their count stay as they were.
TEST(Version, BuildTextTooSmallEndsBeforeDeviceTypes) {
    char build[4] = {'x', 'x', 'x', 'x'};
    uint16_t types[16] = {};
    uint32_t count = 16;
    EXPECT_EQ(VYOgetVersion(nullptr, nullptr, nullptr, build, sizeof build, types, &count), VYO_StatusOutOfMemory);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(types[0], 0);
    EXPECT_EQ(build[0], 'x');
    // A zero length skips the build text without error.
    EXPECT_EQ(VYOgetVersion(nullptr, nullptr, nullptr, build, 0, types, &count), VYO_StatusOk);
}

TEST(Version, DeviceTypeCapacityRules) {
    uint16_t full[16] = {};
    uint32_t fullCount = 16;
    ASSERT_EQ(VYOgetVersion(nullptr, nullptr, nullptr, nullptr, 0, full, &fullCount), VYO_StatusOk);

    uint16_t types[16] = {};
    // One place too few: 7 of 8 codes or 1 of 2, depending on the library.
    uint32_t count = expected.distinctDeviceTypes - 1;
    EXPECT_EQ(VYOgetVersion(nullptr, nullptr, nullptr, nullptr, 0, types, &count), VYO_StatusOutOfMemory);
    EXPECT_EQ(count, expected.distinctDeviceTypes - 1) << "count keeps its value";
    if (expected.fixedDeviceList) {
        EXPECT_EQ(types[0], 0) << "all or nothing";
    } else {
        // Here the codes that fit are written before the call fails, so the prefix must match the
        // full list; with two codes that is types[0] alone. The count is not adjusted, so the
        // caller cannot learn from it how many were written.
        for (uint32_t i = 0; i + 1 < expected.distinctDeviceTypes; ++i) EXPECT_EQ(types[i], full[i]);
    }
    count = expected.distinctDeviceTypes;
    EXPECT_EQ(VYOgetVersion(nullptr, nullptr, nullptr, nullptr, 0, types, &count), VYO_StatusOk);
    EXPECT_EQ(count, expected.distinctDeviceTypes);
}

} // namespace
