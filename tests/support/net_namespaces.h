// Network namespaces for the suites that run a camera program and the
// library on either side of a real network path: the namespaces of one case
// and a folder of its own in the build tree (never /tmp), named after the
// process, so that a run finds and removes what a killed earlier run left;
// a thread entering a namespace; the camera program run in one, started by
// "go" on a FIFO in that folder. Linux and root only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace vyo::test {

struct Shell {
    int status;
    std::string output; // standard output and error together
};
Shell sh(const std::string& command);

bool processGone(long pid);

// The namespaces of one case, "<prefix><role>-<pid>-<serial>", and its folder
// "<prefix><pid>-<serial>" under the work root. A prefix belongs to one
// suite; a role is a lower-case letter and letters or digits.
// Made in order; on destruction every process in them is ended and they go,
// with their links, nftables tables and the folder.
class NetworkNamespaces {
public:
    NetworkNamespaces(const std::string& prefix, const std::filesystem::path& workRoot,
                      const std::vector<std::string>& roles);
    ~NetworkNamespaces();
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    const std::string& name(const std::string& role) const;
    const std::filesystem::path& folder() const { return folder_; }

    // Runs the steps in order; on the first that fails, `failure` names it
    // and its output, and the rest are not run.
    bool run(const std::vector<std::string>& steps);
    // The step that joins two namespaces with a veth pair; made in the first,
    // its peer moved straight into the second, it never exists in the
    // machine's own namespace.
    std::string veth(const std::string& role, const std::string& device, const std::string& peerRole,
                     const std::string& peer, const std::string& options = "",
                     const std::string& peerOptions = "") const;
    // Loads an nftables ruleset in a namespace (through a file in the folder).
    bool nft(const std::string& role, const std::string& rules);
    // The packets an nftables counter counted, or UINT64_MAX when it cannot be read.
    uint64_t nftCounter(const std::string& role, const std::string& table, const std::string& counter) const;

    bool ready() const { return reason.empty() && failure.empty(); }
    std::string reason;  // why nothing can be made on this system: a skip
    std::string failure; // why something failed that should have worked: a failure

private:
    std::vector<std::pair<std::string, std::string>> names_; // role, namespace
    std::filesystem::path folder_;
};

// This thread in a namespace while it lives; threads it starts (the
// library's) stay there.
class InNamespace {
public:
    explicit InNamespace(const std::string& name);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int own_ = -1;
    bool entered_ = false;
};

// A camera program run in a namespace, its output read line by line. Its
// last argument is a FIFO in the case's folder; it prints "ready PID ..."
// once it serves, streams once the suite writes "go", and ends when the
// FIFO's writer closes. On destruction it is asked to end that way (and
// woken should it be stopped); one that has not ended within 10 s is killed.
class CameraProgram {
public:
    CameraProgram(const NetworkNamespaces& net, const std::string& role, const std::string& commandLine,
                  const std::string& fifoName);
    ~CameraProgram();
    CameraProgram(const CameraProgram&) = delete;
    CameraProgram& operator=(const CameraProgram&) = delete;

    std::string line();
    bool go();
    // "sent DATAGRAMS FRAMES" once the stream is out.
    bool sent(uint64_t& datagrams, uint64_t& frames);
    void signal(int s) const;

    long pid = -1;           // -1 when it did not start
    std::string readyFields; // what its ready line says after the pid
    std::string problem;     // what it said instead of what was expected

private:
    std::string fifo_;
    FILE* out_ = nullptr;
    int writer_ = -1;
};

} // namespace vyo::test
