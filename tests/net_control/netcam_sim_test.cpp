// The simulator on its own: its checksums against their published check
// values, and a hand-made request over each transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "sim/netcam/netcam_sim.h"
#include "sim/netcam/sim_socket.h"

namespace {

using namespace vyo::sim::net;

// Requests are put together byte by byte here and sent through plain sockets, so the simulator's
// framing is checked without the library's own encoder. The checksum test underpins the others,
// because readRequest and the reply checks use the same two checksum functions. The protocol tests
// pick status, length, checksums and data out of a reply by byte offset, while the register test
// works on the register bank without starting the network. On POSIX systems the program tests run
// the built executable in a child process and judge it by exit status and printed text.
TEST(NetCamSimWire, ChecksumsMatchPublishedCheckValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(wire::crc16Xmodem(digits, 9), 0x31C3);
    EXPECT_EQ(wire::crc16Xmodem(abc, 3), 0x9DD6);
    EXPECT_EQ(wire::crc32Ieee(digits, 9), 0xCBF43926u);
    EXPECT_EQ(wire::crc32Ieee(abc, 3), 0x352441C2u);
}

// A register-read request for `count` registers at `address`, sealed by hand.
std::vector<uint8_t> readRequest(uint16_t address, uint16_t count, const uint8_t* replyIp = nullptr,
                                 uint16_t replyPort = 0) {
    // Whatever is not set below stays zero, including the reply block when no reply address is
    // given.
    std::vector<uint8_t> m(64, 0);
    m[0] = 0xA1;
    m[1] = 0xEC;
    m[2] = 3;
    m[3] = 3;
    // The length counts bytes, two per register, high byte first: a count of 2 gives 0x00 in byte
    // 10 and 0x04 in byte 11.
    m[11] = static_cast<uint8_t>(2 * count);
    m[10] = static_cast<uint8_t>((2 * count) >> 8);
    m[12] = static_cast<uint8_t>(address >> 8);
    m[13] = static_cast<uint8_t>(address);
    // The reply block is for UDP, where the answer goes to the address named here and not to the
    // socket that sent the request.
    if (replyIp != nullptr) {
        m[16] = 4;
        std::memcpy(&m[17], replyIp, 4);
        m[21] = static_cast<uint8_t>(replyPort >> 8);
        m[22] = static_cast<uint8_t>(replyPort);
    }
    // Sealing has to come last: the checksum covers bytes 2 to 61, so a field changed afterwards
    // would make it wrong. The first two bytes and the checksum's own place are left out.
    uint16_t crc = wire::crc16Xmodem(m.data() + 2, 60);
    m[62] = static_cast<uint8_t>(crc >> 8);
    m[63] = static_cast<uint8_t>(crc);
    return m;
}

sock::Endpoint loopback(uint16_t port) { return {sock::loopback, port}; }

// TCP may deliver a reply in pieces, so this gathers them until n bytes are in. It gives false on
// a closed connection, an error or 5 s without data; that limit applies to each wait, not to the
// whole read.
bool readAll(sock::Socket fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (sock::waitReadable(fd, 5000) <= 0) return false;
        long k = sock::receive(fd, out + got, n - got);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

TEST(NetCamSimProtocol, AnswersRegisterReadOverTcpAndRecordsIt) {
    NetCamOptions o;
    o.serialNumber = 0x00ABCDEF;
    NetCamSim cam(o);
    cam.start();
    sock::Owned owned(sock::openTcp());
    const sock::Socket fd = owned.get();
    ASSERT_EQ(sock::connect(fd, loopback(cam.tcpControlPort())), 0);
    auto request = readRequest(reg::serialLow, 2);
    ASSERT_EQ(sock::send(fd, request.data(), request.size()), 64);
    // A 64-byte header plus two registers of 2 bytes each.
    uint8_t reply[68];
    ASSERT_TRUE(readAll(fd, reply, sizeof reply));
    EXPECT_EQ(reply[3], 3);
    EXPECT_EQ(reply[5], 0);
    EXPECT_EQ(reply[11], 4);
    EXPECT_EQ(wire::crc16Xmodem(reply + 2, 60), (reply[62] << 8) | reply[63]);
    // The data has a checksum of its own in bytes 58 to 61. Those bytes lie inside the range of
    // the header checksum, so a sender has to fill them in before sealing the header.
    EXPECT_EQ(wire::crc32Ieee(reply + 64, 4), (uint32_t{reply[58]} << 24) | (reply[59] << 16) | (reply[60] << 8) | reply[61]);
    // The serial number is split with its low word first: 0x00ABCDEF reads as 0xCDEF, then 0x00AB.
    EXPECT_EQ((reply[64] << 8) | reply[65], 0xCDEF);
    EXPECT_EQ((reply[66] << 8) | reply[67], 0x00AB);
    auto seen = cam.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].raw, request);
    EXPECT_EQ(seen[0].registerAddress(), reg::serialLow);
}

TEST(NetCamSimProtocol, UdpAnswerGoesToReplyBlockAddressAndRefusesUnmappedRegister) {
    NetCamSim cam;
    cam.start();
    sock::Owned sender(sock::openUdp());
    sock::Owned replyTo(sock::openUdp());
    // Port 0 lets the system choose a free port, which boundPort then reads back for the reply
    // block.
    ASSERT_EQ(sock::bind(replyTo.get(), loopback(0)), 0);
    const uint8_t ip[] = {127, 0, 0, 1};
    auto request = readRequest(0x8000, 1, ip, sock::boundPort(replyTo.get()));
    sock::sendTo(sender.get(), request.data(), request.size(), loopback(cam.udpControlPort()));
    ASSERT_EQ(sock::waitReadable(replyTo.get(), 5000), 1);
    uint8_t reply[1500];
    // A refused read is answered by the header alone, with the reason in byte 5 and no data after
    // it.
    ASSERT_EQ(sock::receive(replyTo.get(), reply, sizeof reply), 64);
    EXPECT_EQ(reply[5], camstatus::invalidAddress);
}

// Two simulators on one UDP control port would share its requests, and a
// library could take the other one's answers: the second refuses to start.
TEST(NetCamSimProtocol, ASecondSimulatorCannotShareTheUdpControlPort) {
    NetCamSim first;
    first.start();
    NetCamOptions o;
    o.udpControlPort = first.udpControlPort();
    NetCamSim second(o);
    // Construction succeeds; it is start that meets the occupied port and throws.
    EXPECT_THROW(second.start(), std::runtime_error);
}

TEST(NetCamSimRegisters, HooksGuardWritesAndObserversSeeWhatWasStored) {
    NetCamSim cam;
    std::vector<uint16_t> seen;
    cam.registers().addWriteObserver(reg::mode, [&](uint16_t, uint16_t v) { seen.push_back(v); });
    EXPECT_EQ(cam.registers().write(reg::mode, {0x0018}), camstatus::ok);
    EXPECT_EQ(cam.registers().write(reg::mode, {0x0028}), camstatus::ok); // unsupported field: kept old value
    EXPECT_EQ(cam.registers().get(reg::mode), 0x0018);
    // The second write also notifies the observer, though the register did not change, and hands
    // it the stored 0x0018 instead of the 0x0028 that was asked for.
    EXPECT_EQ(seen, (std::vector<uint16_t>{0x0018, 0x0018}));
    // A refused value in a multi-register write changes nothing.
    EXPECT_EQ(cam.registers().write(reg::integrationTime, {5, 0xA1, 0, 0x0842, 1}), camstatus::illegalValue);
    // The 5 at the head of that write was acceptable by itself, so storing values one by one would
    // have left 5 here instead of 700.
    EXPECT_EQ(cam.registers().get(reg::integrationTime), 700);
    std::vector<uint16_t> out;
    // Two registers from 0x00FF take in 0x0100 as well, and the read is refused as a whole.
    EXPECT_EQ(cam.registers().read(0x00FF, 2, out), camstatus::invalidAddress);
}

#if !defined(_WIN32)
// Option values that do not fit their field are refused instead of cut.
TEST(NetCamSimProgram, RefusesValuesThatDoNotFit) {
    // Cut to 16 bits, 70000 would pass as port 4464, and 65536 and 0x10000 as 0. The others try a
    // negative number, trailing text and a port inside an address.
    const std::vector<std::vector<const char*>> cases = {
        {"--tcp-port", "70000"}, {"--udp-port", "65536"}, {"--device-type", "0x10000"},
        {"--serial", "-1"},      {"--firmware", "1x"},    {"--data-target", "127.0.0.1:99999"},
    };
    for (const auto& args : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(NETCAM_SIM_PROGRAM, NETCAM_SIM_PROGRAM, "--no-udp", args[0], args[1], static_cast<char*>(nullptr));
            // Reached only if execl fails. The status 127 cannot be mistaken for the expected 2,
            // and _exit leaves the forked copy of the test program without running its exit
            // handlers.
            _exit(127);
        }
        // A program that took the value runs until stopped: give it 10 s.
        int status = 0;
        pid_t done = 0;
        for (int k = 0; k < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++k) usleep(10000);
        // A program still running is killed and reaped so that it does not outlive the test. done
        // stays 0, which makes the check below fail for this case.
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0] << " " << args[1];
    }
}

TEST(NetCamSimProgram, PrintsItsPortsAnswersAndStopsOnSigterm) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(NETCAM_SIM_PROGRAM, NETCAM_SIM_PROGRAM, "--serial", "0x42", "--no-tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent has to give up its copy of the write end, or the last read loop would never see
    // the end of the output.
    close(out[1]);
    FILE* text = fdopen(out[0], "r");
    char line[256];
    unsigned port = 0;
    while (port == 0 && std::fgets(line, sizeof line, text) != nullptr) std::sscanf(line, "UDP control port %u", &port);
    // The loop also ends when the program exits without printing a port, and port is then still 0.
    ASSERT_NE(port, 0u);

    sock::Owned s(sock::openUdp());
    ASSERT_EQ(sock::bind(s.get(), loopback(0)), 0);
    const uint8_t ip[] = {127, 0, 0, 1};
    auto request = readRequest(reg::serialLow, 1, ip, sock::boundPort(s.get()));
    sock::sendTo(s.get(), request.data(), request.size(), loopback(static_cast<uint16_t>(port)));
    ASSERT_EQ(sock::waitReadable(s.get(), 5000), 1);
    uint8_t reply[1500];
    // One register adds 2 bytes to the 64-byte header.
    ASSERT_EQ(sock::receive(s.get(), reply, sizeof reply), 66);
    EXPECT_EQ((reply[64] << 8) | reply[65], 0x42);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED holds only if the program ended by itself, so SIGTERM must be handled: its default
    // action would count as death by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The remaining output is read through the same FILE, since its buffer may already hold text
    // beyond the port line.
    std::string rest;
    while (std::fgets(line, sizeof line, text) != nullptr) rest += line;
    EXPECT_NE(rest.find("stopped"), std::string::npos);
    std::fclose(text);
}
#else
// Keeps the suite visible as skipped where fork and signals are not available.
TEST(NetCamSimProgram, StartedWithForkAndSignalsOnlyOnPosix) {
    GTEST_SKIP() << "these cases start the program with fork/exec and stop it with SIGTERM; under wine the "
                    "program is run by the tool's smoke tests";
}
#endif

} // namespace
