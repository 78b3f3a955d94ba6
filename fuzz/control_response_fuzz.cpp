// Control responses from the camera, over both channels: the header check and
// the response receipt on real sockets (a loopback UDP pair for the UDP
// channel, a stream socket pair for TCP). A response is taken only when its
// header is sound, its command is the one expected and, over UDP, the
// datagram is exactly header plus the length it announces; the payload
// handed out is then exactly the bytes the camera sent after the header.
//
// Input: [channel and options][expected command][the camera's bytes].
// Option bit 1 seals the header with its correct checksum, as a camera would.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "byte_order.h"
#include "checksums.h"
#include "control_channel.h"
#include "control_message.h"
#include "fuzz_checks.h"
#include "net_instance.h"

using namespace vyo::net;

namespace {

struct UdpPair {
    int library = -1;
    int camera = -1;
    uint16_t libraryPort = 0;
    uint16_t cameraPort = 0;
};

int boundLoopbackUdp(uint16_t& port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

UdpPair& udpPair() {
    static UdpPair pair = [] {
        UdpPair p;
        p.camera = boundLoopbackUdp(p.cameraPort);
        return p;
    }();
    return pair;
}

// The library's socket is recreated when the receipt dropped it.
int librarySocket(UdpPair& p) {
    if (p.library < 0) p.library = boundLoopbackUdp(p.libraryPort);
    return p.library;
}

void checkHeaderVerdict(std::span<const uint8_t> bytes, const HeaderCheck& check) {
    if (check.status != VYO_StatusOk) return;
    FUZZ_CHECK(bytes[0] == 0xA1 && bytes[1] == 0xEC && bytes[2] == 3 && bytes[5] == 0);
    const uint16_t crc = vyo::loadBe16(bytes.data() + 62);
    FUZZ_CHECK(crc != 0xFFFF && crc == calcCrc16(bytes.data() + 2, 60));
    FUZZ_CHECK(check.payloadLength == vyo::loadBe32(bytes.data() + 8));
    FUZZ_CHECK(check.command == bytes[3]);
}

void overUdp(std::span<const uint8_t> bytes, uint8_t expected) {
    UdpPair& p = udpPair();
    NetInstance instance;
    instance.udpControlSocket = librarySocket(p);
    instance.udpControlState = ConnectionState::connected;
    instance.udpControlOut.bytes = {127, 0, 0, 1};
    instance.udpControlOut.port = p.cameraPort;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(p.libraryPort);
    if (sendto(p.camera, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(bytes.size()))
        return;
    std::vector<uint8_t> payload;
    uint32_t length = 0xDEAD;
    const VYO_Status st = receiveControlResponse(instance, expected, &payload, &length, 1000);
    if (instance.udpControlSocket.load() == noSocket) p.library = -1;
    if (st != VYO_StatusOk) {
        FUZZ_CHECK(payload.empty());
        return;
    }
    FUZZ_CHECK(bytes.size() == controlHeaderSize + std::size_t{length});
    checkHeaderVerdict(bytes, checkControlHeader(bytes.first<controlHeaderSize>()));
    FUZZ_CHECK(bytes[3] == expected);
    FUZZ_CHECK(payload.size() == length);
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), bytes.begin() + controlHeaderSize));
    instance.udpControlSocket = noSocket; // still owned by the pair
}

void overTcp(std::span<const uint8_t> bytes, uint8_t expected) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    int buffer = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(sv[1], bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(sv[1], SHUT_WR); // what was not sent never arrives: the receipt ends at its deadline
    NetInstance instance;
    instance.tcpControlSocket = sv[0];
    instance.tcpControlState = ConnectionState::connected;
    std::vector<uint8_t> payload;
    uint32_t length = 0xDEAD;
    const VYO_Status st = receiveControlResponse(instance, expected, &payload, &length, 1);
    const int left = instance.tcpControlSocket.exchange(noSocket);
    if (left != noSocket) close(left);
    close(sv[1]);
    if (st != VYO_StatusOk) return;
    FUZZ_CHECK(sent >= controlHeaderSize + std::size_t{length});
    checkHeaderVerdict(bytes, checkControlHeader(bytes.first<controlHeaderSize>()));
    FUZZ_CHECK(bytes[3] == expected);
    FUZZ_CHECK(payload.size() == length);
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), bytes.begin() + controlHeaderSize));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const uint8_t expected = data[1];
    vyo::fuzz::ExactCopy response(data + 2, size - 2);
    uint8_t* r = response.data();
    if (response.size() >= controlHeaderSize) {
        if ((options & 2) != 0) vyo::storeBe16(r + 62, calcCrc16(r + 2, 60));
        checkHeaderVerdict(response.span(), checkControlHeader(response.span().first<controlHeaderSize>()));
    }
    if ((options & 1) == 0) {
        if (response.size() <= 4000) overUdp(response.span(), expected);
    } else if (response.size() >= controlHeaderSize && response.size() <= 256 * 1024) {
        // A response cut short only makes the receipt wait for its deadline
        // (the control tests cover that); here every byte it may ask for is there.
        const HeaderCheck check = checkControlHeader(response.span().first<controlHeaderSize>());
        if (check.status != VYO_StatusOk || r[3] != expected || check.payloadLength > maxResponsePayload ||
            response.size() >= controlHeaderSize + std::size_t{check.payloadLength})
            overTcp(response.span(), expected);
    }
    return 0;
}
