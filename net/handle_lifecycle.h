// Opening and closing an Ethernet handle.
#pragma once

#include "net_instance.h"

namespace vyo::net {

inline constexpr uint32_t openConnectTimeoutMs = 5000;
inline constexpr uint32_t closeWaitMs = 10000;

VYO_Status openHandle(const VYO_Config* config, VYO_Handle* handle);
VYO_Status closeHandle(VYO_Handle* handle);
bool isRunning(NetInstance& instance);

} // namespace vyo::net
