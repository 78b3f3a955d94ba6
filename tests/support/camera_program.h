// The camera program's side of what CameraProgram (net_namespaces.h)
// expects: the FIFO that starts its stream and ends it, and the last two
// frames every run ends with.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace vyo::test {

// The suite writes "go" to start the stream and closes its end to stop the program.
class StartFifo {
public:
    explicit StartFifo(const char* path) : in_(path) {}
    // False when the suite gave up before the stream.
    bool go() {
        std::string word;
        return (in_ >> word) && word == "go";
    }
    void waitForClose() {
        for (std::string word; in_ >> word;) {
        }
    }

private:
    std::ifstream in_;
};

// The lines CameraProgram reads: "ready PID ..." once the camera serves,
// "sent DATAGRAMS FRAMES" once the stream is out, "error WHAT" instead.
inline void sayReady(const std::string& fields) {
    std::printf("ready %d %s\n", static_cast<int>(getpid()), fields.c_str());
    std::fflush(stdout);
}
inline void saySent(unsigned long long datagrams, unsigned frames) {
    std::printf("sent %llu %u\n", datagrams, frames);
    std::fflush(stdout);
}
// The program's body, an exception said where the suite reads.
template <class Body>
int runCameraProgram(Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        std::fflush(stdout);
        return 1;
    }
}

// The datagrams of two frames taken in turn: a receiver that meets them
// gives up any partial frame it still holds, so both complete only when
// nothing older is left.
inline std::vector<std::vector<uint8_t>> interleaved(const std::vector<std::vector<uint8_t>>& a,
                                                     const std::vector<std::vector<uint8_t>>& b) {
    std::vector<std::vector<uint8_t>> pair;
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        if (i < a.size()) pair.push_back(a[i]);
        if (i < b.size()) pair.push_back(b[i]);
    }
    return pair;
}

} // namespace vyo::test
