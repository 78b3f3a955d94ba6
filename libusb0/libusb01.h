// The libusb-0.1 programming interface, from the header each platform's
// libusb-0.1 has: <usb.h> on Linux, <lusb0_usb.h> for the Windows port
// (libusb0.dll). VyoUsb, the simulated camera and the USB tests include this.
#pragma once

#if defined(_WIN32)
#include <lusb0_usb.h>
#else
#include <usb.h>
#endif
