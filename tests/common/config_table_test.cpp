/*
 * Checks that a configuration record can be filled from a table of field names, without using the
 * compiled struct's members. The first test pins the table's names, order, pointer flags and slot
 * size of 8. The second relies on these: it writes each value at 8 times its table index and
 * compares the bytes with a VYO_Config filled member by member. The last one checks how far
 * VYOinitConfig clears a record and that it stops there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_expectations.h"
#include "vyo/vyo.h"

namespace {

const char* const fieldNames[] = {
    "udpDataIpAddr", "udpDataIpAddrLen", "udpDataPort", "udpControlOutIpAddr", "udpControlOutIpAddrLen",
    "udpControlOutPort", "udpControlInIpAddr", "udpControlInIpAddrLen", "udpControlInPort", "tcpDeviceIpAddr",
    "tcpDeviceIpAddrLen", "tcpDataPort", "tcpControlPort", "uartPortName", "uartBaudRate", "uartDataBits",
    "uartStopBits", "uartParity", "uartTransmitterAddress", "uartReceiverAddress", "serialNumber", "calibFileName",
    "zFactorsFileName", "wigglingFileName", "frameMode", "infoEvent", "infoEventEx", "verbosity", "frameArrived",
    "frameArrivedEx", "frameQueueLength", "frameQueueMode", "averageWindowLength"};
// Indexes into fieldNames of the address and string fields, for example 13 for uartPortName. The
// four callbacks (25, 26, 28, 29) are left out, so the table must give isPointer 0 for them
// although they hold function addresses.
const int pointerFields[] = {0, 3, 6, 9, 13, 21, 22, 23};

TEST(ConfigTable, NamesEveryFieldInOrderWithPointerFlags) {
    uint32_t count = 0;
    uint8_t slot = 0;
    const VYO_ConfigFieldDesc* table = VYOgetConfigStructOrg(&count, &slot);
    EXPECT_EQ(table, vyoConfigStructOrg);
    EXPECT_EQ(count, expected.configFields);
    EXPECT_EQ(vyoConfigStructOrgLen, expected.configFields);
    EXPECT_EQ(slot, 8);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_STREQ(table[i].fieldName, fieldNames[i]) << i;
        bool pointer = std::find(std::begin(pointerFields), std::end(pointerFields), int(i)) != std::end(pointerFields);
        EXPECT_EQ(table[i].isPointer, pointer ? 1 : 0) << table[i].fieldName;
    }
    EXPECT_EQ(VYOgetConfigStructOrg(nullptr, nullptr), vyoConfigStructOrg);
}

// T decides how many bytes are written, so callers must pass the field's exact type:
// uint16_t{50002} for udpDataPort, index 2, fills bytes 16 and 17 and leaves the rest of the slot
// as it was. An unknown name writes nothing and fails the test.
template <class T>
void setByName(void* record, const char* name, T value) {
    for (uint32_t i = 0; i < vyoConfigStructOrgLen; ++i)
        if (std::strcmp(vyoConfigStructOrg[i].fieldName, name) == 0) {
            std::memcpy(static_cast<uint8_t*>(record) + 8 * i, &value, sizeof value);
            return;
        }
    ADD_FAILURE() << "no field " << name;
}

void VYO_CALL someInfoEvent(VYO_EventId, const char*) {}
void VYO_CALL someFrameArrived(VYO_Frame*) {}

TEST(ConfigTable, RecordFilledByNameEqualsCompiledRecord) {
    static const uint8_t address[4] = {127, 0, 0, 1};
    VYO_Config compiled;
    // The memcmp at the end also covers padding between members, so it must be zero here as it is
    // in generic.
    std::memset(&compiled, 0, sizeof compiled);
    compiled.udpDataIpAddr = address;
    compiled.udpDataIpAddrLen = 4;
    compiled.udpDataPort = 50002;
    compiled.tcpDeviceIpAddr = address;
    compiled.tcpControlPort = 50660;
    compiled.serialNumber = 0x12345678;
    compiled.calibFileName = "calib.bin";
    compiled.frameMode = -3;
    compiled.infoEvent = someInfoEvent;
    compiled.verbosity = 15;
    compiled.frameArrived = someFrameArrived;
    compiled.frameQueueLength = 7;
    compiled.frameQueueMode = VYO_QueueModeDiscardNewest;

    uint8_t generic[sizeof(VYO_Config)] = {};
    setByName(generic, "udpDataIpAddr", static_cast<const uint8_t*>(address));
    setByName(generic, "udpDataIpAddrLen", uint8_t{4});
    setByName(generic, "udpDataPort", uint16_t{50002});
    setByName(generic, "tcpDeviceIpAddr", static_cast<const uint8_t*>(address));
    setByName(generic, "tcpControlPort", uint16_t{50660});
    setByName(generic, "serialNumber", uint32_t{0x12345678});
    setByName(generic, "calibFileName", "calib.bin");
    setByName(generic, "frameMode", int32_t{-3});
    setByName(generic, "infoEvent", &someInfoEvent);
    setByName(generic, "verbosity", uint8_t{15});
    setByName(generic, "frameArrived", &someFrameArrived);
    setByName(generic, "frameQueueLength", uint16_t{7});
    setByName(generic, "frameQueueMode", int32_t{VYO_QueueModeDiscardNewest});
    EXPECT_EQ(std::memcmp(generic, &compiled, sizeof compiled), 0);
}

TEST(ConfigTable, InitClearsExactlyTheLibrarysFields) {
    // The 0xAB fill and the 8 spare bytes show where clearing ends: bytes from
    // expected.configBytes on must keep 0xAB, even those inside VYO_Config if the library's record
    // is shorter.
    uint8_t record[sizeof(VYO_Config) + 8];
    std::memset(record, 0xAB, sizeof record);
    ASSERT_EQ(VYOinitConfig(reinterpret_cast<VYO_Config*>(record)), VYO_StatusOk);
    for (std::size_t i = 0; i < sizeof record; ++i)
        ASSERT_EQ(record[i], i < expected.configBytes ? 0x00 : 0xAB) << "byte " << i;
    EXPECT_EQ(VYOinitConfig(nullptr), VYO_StatusInvalidParameter);
}

} // namespace
