// The record's layout is part of the interface: one 8-byte slot per field on
// every build. These checks make a layout change a compile error.
#include <cstddef>

#include "vyo/vyo.h"

namespace {

// Each use checks at compile time that a field starts at 8 times its index and is no larger than a
// slot, with the field's name as the error text. For serialNumber, index 20 means byte 160.
// Pointers narrower than 8 bytes pass too, provided the next field still starts on its slot.
#define VYO_CHECK_SLOT(field, index)                                     \
    static_assert(offsetof(VYO_Config, field) == 8 * (index), #field); \
    static_assert(sizeof(VYO_Config::field) <= 8, #field)

VYO_CHECK_SLOT(udpDataIpAddr, 0);
VYO_CHECK_SLOT(udpDataIpAddrLen, 1);
VYO_CHECK_SLOT(udpDataPort, 2);
VYO_CHECK_SLOT(udpControlOutIpAddr, 3);
VYO_CHECK_SLOT(udpControlOutIpAddrLen, 4);
VYO_CHECK_SLOT(udpControlOutPort, 5);
VYO_CHECK_SLOT(udpControlInIpAddr, 6);
VYO_CHECK_SLOT(udpControlInIpAddrLen, 7);
VYO_CHECK_SLOT(udpControlInPort, 8);
VYO_CHECK_SLOT(tcpDeviceIpAddr, 9);
VYO_CHECK_SLOT(tcpDeviceIpAddrLen, 10);
VYO_CHECK_SLOT(tcpDataPort, 11);
VYO_CHECK_SLOT(tcpControlPort, 12);
VYO_CHECK_SLOT(uartPortName, 13);
VYO_CHECK_SLOT(uartBaudRate, 14);
VYO_CHECK_SLOT(uartDataBits, 15);
VYO_CHECK_SLOT(uartStopBits, 16);
VYO_CHECK_SLOT(uartParity, 17);
VYO_CHECK_SLOT(uartTransmitterAddress, 18);
VYO_CHECK_SLOT(uartReceiverAddress, 19);
VYO_CHECK_SLOT(serialNumber, 20);
VYO_CHECK_SLOT(calibFileName, 21);
VYO_CHECK_SLOT(zFactorsFileName, 22);
VYO_CHECK_SLOT(wigglingFileName, 23);
VYO_CHECK_SLOT(frameMode, 24);
VYO_CHECK_SLOT(infoEvent, 25);
VYO_CHECK_SLOT(infoEventEx, 26);
VYO_CHECK_SLOT(verbosity, 27);
VYO_CHECK_SLOT(frameArrived, 28);
VYO_CHECK_SLOT(frameArrivedEx, 29);
VYO_CHECK_SLOT(frameQueueLength, 30);
VYO_CHECK_SLOT(frameQueueMode, 31);
// Starts at byte 256, right after the 32 shared slots.
VYO_CHECK_SLOT(averageWindowLength, 32);
// Catches a field appended after the last checked slot, which the offset checks alone would not
// notice.
static_assert(sizeof(VYO_Config) == 264, "33 slots of 8 bytes");

} // namespace
