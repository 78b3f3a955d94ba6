// Names of the configuration fields both libraries share, in record order.
#pragma once

// Expands to 32 name and number pairs for use inside an initializer list, without outer braces or
// a trailing comma, so the user adds a comma before appending more entries. An entry's position
// matches its 8-byte slot in the configuration record: serialNumber is entry 20, counted from
// zero. The number is 1 for the address, port name and file name entries and 0 for the rest.
#define VYO_SHARED_CONFIG_FIELDS                                                                         \
    {"udpDataIpAddr", 1}, {"udpDataIpAddrLen", 0}, {"udpDataPort", 0}, {"udpControlOutIpAddr", 1},      \
        {"udpControlOutIpAddrLen", 0}, {"udpControlOutPort", 0}, {"udpControlInIpAddr", 1},              \
        {"udpControlInIpAddrLen", 0}, {"udpControlInPort", 0}, {"tcpDeviceIpAddr", 1},                   \
        {"tcpDeviceIpAddrLen", 0}, {"tcpDataPort", 0}, {"tcpControlPort", 0}, {"uartPortName", 1},       \
        {"uartBaudRate", 0}, {"uartDataBits", 0}, {"uartStopBits", 0}, {"uartParity", 0},                \
        {"uartTransmitterAddress", 0}, {"uartReceiverAddress", 0}, {"serialNumber", 0},                  \
        {"calibFileName", 1}, {"zFactorsFileName", 1}, {"wigglingFileName", 1}, {"frameMode", 0},        \
        {"infoEvent", 0}, {"infoEventEx", 0}, {"verbosity", 0}, {"frameArrived", 0},                     \
        {"frameArrivedEx", 0}, {"frameQueueLength", 0}, {"frameQueueMode", 0}

// The last field, which only the Ethernet library has.
#define VYO_NET_ONLY_CONFIG_FIELDS {"averageWindowLength", 0}
