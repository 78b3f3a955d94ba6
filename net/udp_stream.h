// The data thread: receives the frame datagrams of one handle, reassembles,
// decodes and delivers frames.
#pragma once

namespace vyo::net {

struct NetInstance;

// Body of udpDataThread; returns once the handle is closing.
void udpDataRunFunction(NetInstance& instance);

} // namespace vyo::net
