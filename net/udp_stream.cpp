#include "udp_stream.h"

#include <sys/socket.h>

#include <vector>

#include "net_instance.h"
#include "os_time.h"

namespace vyo::net {

// Receives and discards datagrams until the handle closes; reassembly and
// decoding are not wired in yet.
void udpDataRunFunction(NetInstance& instance) {
    traceCall(instance, "udpDataRunFunction", "incHandleUseCount");
    if (incHandleUseCount(instance) != VYO_StatusOk) return;
    std::vector<uint8_t> buffer(2048);
    while (!instance.closing.load()) {
        std::unique_lock lock(instance.dataMutex);
        SocketHandle s = instance.udpDataSocket.load();
        if (s == noSocket) {
            lock.unlock();
            sleepMs(22);
            continue;
        }
        ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
        lock.unlock();
        if (n < 0) sleepMs(22);
    }
    traceCall(instance, "udpDataRunFunction", "decHandleUseCount");
    decHandleUseCount(instance);
}

} // namespace vyo::net
