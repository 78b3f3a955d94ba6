// The shape of every exported function that works on a handle: no exception
// leaves, and the body runs only on an open handle, which it holds until it
// returns.
#pragma once

#include "api_boundary.h"
#include "usb_instance.h"

namespace vyo::usb {

template <class Body>
VYO_Status onInstance(VYO_Handle handle, Body&& body) noexcept {
    return guardedCall([&]() -> VYO_Status {
        InstanceLease lease = enterInstance(handle);
        if (!lease) return VYO_StatusInvalidParameter;
        return body(*lease);
    });
}

} // namespace vyo::usb
