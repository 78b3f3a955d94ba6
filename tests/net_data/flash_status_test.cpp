// The flash tables: targets to commands, status values to outcomes.
#include <gtest/gtest.h>

#include "net/flash_update.h"

namespace vyo::net {
namespace {

// An empty FlashCommand stands for a refused target. The flash id is judged for target 2 only,
// where it becomes the sub-command; target 5 ignores its 7 and uses sub-command 2. The address
// 0xAB is passed to each row but must come through with command 13 alone.
TEST(FlashTables, TargetsMapToCommands) {
    struct Case {
        VYO_FlashTarget target;
        uint32_t flashId;
        FlashCommand want;
    };
    const Case cases[] = {
        {0, 0, {true, 11, 0, 0}},      {1, 0, {true, 12, 0, 0}},  {2, 0, {true, 13, 0, 0xAB}},
        {2, 1, {true, 13, 1, 0xAB}},   {2, 2, {}},                {3, 0, {}},
        {4, 0, {true, 21, 0, 0}},      {5, 7, {true, 13, 2, 0xAB}}, {6, 0, {true, 31, 0, 0}},
        {7, 0, {true, 22, 0, 0}},      {8, 0, {}},                {-1, 0, {}},
    };
    for (const Case& k : cases) {
        const FlashCommand c = flashCommandFor({k.target, k.flashId, 0xAB, nullptr, 0});
        SCOPED_TRACE(k.target);
        EXPECT_EQ(c.accepted, k.want.accepted);
        // For a refused target the remaining fields have no meaning, so they are not compared.
        if (!k.want.accepted) continue;
        EXPECT_EQ(c.command, k.want.command);
        EXPECT_EQ(c.subCommand, k.want.subCommand);
        EXPECT_EQ(c.address, k.want.address);
    }
}

// A status is either a step on the way, with a progress value, or final, with a result. The 0 in
// the result column of the steps is only a filler and is not checked.
TEST(FlashTables, StatusValues) {
    struct Case {
        uint32_t value;
        int progress;
        bool final;
        VYO_Status result;
    };
    const Case cases[] = {
        {1, 100, true, VYO_StatusOk},   {14, 100, true, VYO_StatusOk},  {7, 80, false, 0},
        {8, 85, false, 0},              {9, 90, false, 0},              {10, 95, false, 0},
        {2, 0, true, VYO_StatusOutOfMemory}, {3, 0, true, VYO_StatusOutOfMemory}, {4, 0, true, VYO_StatusOutOfMemory},
        {19, 0, true, VYO_StatusOutOfMemory}, {5, 0, true, VYO_StatusCommunicationError},
        {6, 0, true, VYO_StatusCommunicationError}, {11, 0, true, VYO_StatusFlashingFailed},
        {12, 0, true, VYO_StatusFlashingFailed}, {13, 0, true, VYO_StatusFlashingFailed},
        {15, 0, true, VYO_StatusInvalidFile}, {16, 0, true, VYO_StatusInvalidFile}, {17, 0, true, VYO_StatusInvalidFile},
        {18, 0, true, VYO_StatusInvalidFile}, {20, 0, true, VYO_StatusInvalidFile},
        {255, 0, true, VYO_StatusProtocolViolation},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        const FlashStatusStep s = flashStatusStep(k.value);
        ASSERT_NE(s.text, nullptr);
        EXPECT_EQ(s.progress, k.progress);
        EXPECT_EQ(s.final, k.final);
        if (k.final) {
            EXPECT_EQ(s.result, k.result);
        }
    }
    // A null text means "nothing to report, poll again". 254 and 256 enclose 255, which alone
    // among them ends the update.
    for (uint32_t keepPolling : {0u, 21u, 100u, 254u, 256u}) {
        EXPECT_EQ(flashStatusStep(keepPolling).text, nullptr);
    }
    // Update codes are -5000 minus the status value.
    EXPECT_EQ(flashUpdateCode(5), -5005);
}

// The transfer fills the first 75 percent, rounded down: 768 * 75 / 2000 = 28.8 gives 28, and 1536
// gives 57.
TEST(FlashTables, TransferPercentage) {
    EXPECT_EQ(transferPercentage(768, 2000), 28);
    EXPECT_EQ(transferPercentage(1536, 2000), 57);
    EXPECT_EQ(transferPercentage(2000, 2000), 75);
    EXPECT_EQ(transferPercentage(0xFFFFFFFFull, 0xFFFFFFFFull), 75); // no overflow
    EXPECT_EQ(transferPercentage(0, 0), 75);                          // empty image: one packet, done
}

} // namespace
} // namespace vyo::net
