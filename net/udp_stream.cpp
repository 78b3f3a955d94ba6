#include "udp_stream.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/frame.h"
#include "frame_decoder.h"
#include "frame_queue.h"
#include "net_instance.h"
#include "net_report.h"
#include "os_socket.h"
#include "common/os_time.h"
#include "udp_reassembler.h"

namespace vyo::net {

namespace {

// After a pass that took fewer than a quarter of a batch, the thread pauses
// this long so that the next call finds several datagrams waiting: each
// wake-up and system call costs about as much as the kernel's work for a
// datagram, and a stream arrives in bursts. At 100 000 datagrams/s the pause
// lets about one batch (32) gather: against a 100 us pause that takes about
// a sixth off the thread's CPU per datagram, against none about a quarter. A
// frame's last datagram may wait up to this pause (plus timer slack) longer;
// the socket's buffer holds far more than a pause brings at any rate a link
// carries.
constexpr uint32_t shortBatchPauseUs = 300;

using os::DatagramBatch;
constexpr unsigned receiveBatch = os::datagramBatchCapacity;

// Frames are taken only from the camera: the address its control channel
// names. Without a control channel there is no camera address to hold to,
// and every sender is taken.
class SenderCheck {
public:
    explicit SenderCheck(const NetInstance& instance) {
        add(instance.tcpDevice);
        add(instance.udpControlOut);
    }
    bool accepts(uint32_t sender) const {
        if (count_ == 0) return true;
        for (unsigned i = 0; i < count_; ++i)
            if (allowed_[i] == sender) return true;
        return false;
    }

private:
    void add(const AddressCopy& a) {
        if (a.bytes.size() < 4) return;
        uint32_t address;
        std::memcpy(&address, a.bytes.data(), 4); // the bytes are already in network order
        allowed_[count_++] = address;
    }
    uint32_t allowed_[2] = {};
    unsigned count_ = 0;
};

void handleCompleteFrame(NetInstance& instance, std::span<const uint8_t> bytes) {
    // The frame arrived with the datagram that completed it: before decoding,
    // so the decoder's time is not counted.
    const uint64_t arrived = hostTimeUs();
    VYO_Frame* frame = nullptr;
    const VYO_Status status = decodeFrame(bytes, &frame);
    if (status != VYO_StatusOk) {
        instance.stream.add(StreamCounters::framesDecodeFailed);
        report(instance, 1, VYO_EventIdDataInterfaceError, status, "UDP data: Error parsing frame");
        return;
    }
    frame->hostTimeStamp = arrived;
    deliverFrame(instance, frame);
}

DatagramOutcome addDatagram(NetInstance& instance, UdpReassembler& reassembler, std::span<const uint8_t> datagram) {
    try {
        return reassembler.addDatagram(datagram);
    } catch (const std::bad_alloc&) {
        // Storage for the payload could not grow: the packet is lost, the
        // partial frames stay as they were.
        report(instance, 1, VYO_EventIdOutOfMemoryError, 0, "UDP data: Could not allocate");
        return DatagramOutcome::stored;
    }
}

// Each datagram the reassembler refused lands in one counter; frames it gave
// up and copies of stored packets are noted beside.
void countOutcome(StreamCounters& counters, DatagramOutcome outcome, const UdpReassembler& reassembler) {
    switch (outcome) {
    case DatagramOutcome::lengthMismatch:
    case DatagramOutcome::frameSizeMismatch: counters.add(StreamCounters::datagramsLengthMismatch); break;
    case DatagramOutcome::crcMismatch: counters.add(StreamCounters::datagramsCrcFailed); break;
    case DatagramOutcome::oversize: counters.add(StreamCounters::datagramsTooLarge); break;
    case DatagramOutcome::ignored:
    case DatagramOutcome::indexOutOfRange:
    case DatagramOutcome::storageExceeded: counters.add(StreamCounters::datagramsOutOfRange); break;
    default: break;
    }
    if (reassembler.repeated()) counters.add(StreamCounters::datagramsRepeated);
    if (const unsigned n = reassembler.framesAbandoned(); n != 0) counters.add(StreamCounters::framesIncomplete, n);
}

void handleDatagram(NetInstance& instance, UdpReassembler& reassembler, std::span<const uint8_t> datagram) {
    const DatagramOutcome outcome = addDatagram(instance, reassembler, datagram);
    countOutcome(instance.stream, outcome, reassembler);
    switch (outcome) {
    case DatagramOutcome::frameComplete: handleCompleteFrame(instance, reassembler.frame()); break;
    case DatagramOutcome::lengthMismatch:
        report(instance, 1, VYO_EventIdDataInterfaceError, static_cast<int32_t>(datagram.size()),
               "UDP data: Did not read expected amount of data");
        break;
    case DatagramOutcome::crcMismatch:
        report(instance, 3, VYO_EventIdDataInterfaceError, 0, "UDP data: CRC32 miss match");
        break;
    case DatagramOutcome::indexOutOfRange:
    case DatagramOutcome::storageExceeded:
        report(instance, 10, VYO_EventIdDataInterfaceError, 0, "UDP data: Packet index out of range, dropped");
        break;
    case DatagramOutcome::frameSizeMismatch:
        report(instance, 10, VYO_EventIdDataInterfaceError, 0, "UDP data: Frame size differs from its frame's, dropped");
        break;
    default: break; // stored, silently dropped, or the capacity grew
    }
}

// One pass: receive under dataMutex, then check and file every datagram
// without the lock. Returns false when the thread must end.
bool receivePass(NetInstance& instance, DatagramBatch& batch, UdpReassembler& reassembler, const SenderCheck& senders) {
    if (!batch.allocated()) {
        if (!batch.allocate()) {
            report(instance, 1, VYO_EventIdOutOfMemoryError, 0, "UDP data: Could not allocate");
            return false;
        }
    }
    std::unique_lock lock(instance.dataMutex);
    const SocketHandle s = instance.udpDataSocket.load();
    if (s == noSocket) {
        lock.unlock();
        sleepMs(lifecyclePollMs);
        return true;
    }
    const int received = batch.receive(s);
    const int error = received < 0 ? os::lastSocketError() : 0;
    lock.unlock();
    if (received < 0) {
        if (!os::isTimeoutError(error))
            report(instance, 10, VYO_EventIdDataInterfaceError, error, "UDP data: Error in recvfrom()");
        // A camera sends a frame's datagrams back to back: after a silence as
        // long as the time-out, no frame in progress will complete, and what
        // comes next is a new frame even under a counter held now.
        else if (const unsigned given = reassembler.streamSilent(); given != 0)
            instance.stream.add(StreamCounters::framesIncomplete, given);
        sleepMs(lifecyclePollMs);
        return true;
    }
    uint64_t bytes = 0;
    // What the buffers took: a datagram too large counts as much as its
    // buffer held (the system tells its full length only on some platforms).
    // Counted before any frame of the batch is handed out, so whoever sees
    // a frame sees its datagrams counted.
    for (int i = 0; i < received; ++i) bytes += batch.datagram(i).size();
    instance.stream.add(StreamCounters::datagramsReceived, static_cast<uint64_t>(received));
    instance.stream.add(StreamCounters::bytesReceived, bytes);
    for (int i = 0; i < received; ++i) {
        if (!senders.accepts(batch.sender(i))) {
            instance.stream.add(StreamCounters::datagramsForeign);
            report(instance, 10, VYO_EventIdDataInterfaceError, 0,
                   "UDP data: Datagram from another sender than the camera, dropped");
            continue;
        }
        if (batch.length(i) > batch.size()) {
            instance.stream.add(StreamCounters::datagramsTooLarge);
            report(instance, 10, VYO_EventIdDataInterfaceError, static_cast<int32_t>(batch.length(i)),
                   "UDP data: Datagram too large, dropped");
            continue;
        }
        handleDatagram(instance, reassembler, batch.datagram(i));
    }
    if (received < static_cast<int>(receiveBatch / 4)) batch.pause(shortBatchPauseUs);
    return true;
}

} // namespace

void udpDataRunFunction(NetInstance& instance) {
    traceCall(instance, "udpDataRunFunction", "incHandleUseCount");
    if (incHandleUseCount(instance) != VYO_StatusOk) return;
    nameThisThread("vyo-net-data");
    try {
        // Heap, not stack: the reassembler and batch state are a few kilobytes.
        // The batch sizes its buffers so that a datagram up to the largest
        // accepted is lost only when it alone did not fit (see DatagramBatch).
        auto batch = std::make_unique<DatagramBatch>(maxReceiveBufferSize);
        auto reassembler = std::make_unique<UdpReassembler>();
        const SenderCheck senders(instance);
        while (!instance.closing.load()) {
            if (!receivePass(instance, *batch, *reassembler, senders)) break;
        }
    } catch (const std::bad_alloc&) {
        report(instance, 1, VYO_EventIdOutOfMemoryError, 0, "UDP data: Could not allocate");
    }
    traceCall(instance, "udpDataRunFunction", "decHandleUseCount");
    decHandleUseCount(instance);
}

} // namespace vyo::net
