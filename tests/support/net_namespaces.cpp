/*
 * Builds the network namespaces of a test case by running `ip` and `nft` through a shell, and runs
 * a camera program inside one of them. Setup commands go through sh(), whose status decides
 * whether a step succeeded. The constructor of NetworkNamespaces notes in `reason` or `failure`
 * why it stopped, so a suite checks ready() first. CameraProgram keeps its FIFO in the case's
 * folder: lines come back through a pipe, while opening, writing and closing the FIFO drive the
 * stream. It has to be destroyed before the namespaces, whose removal kills what still runs in
 * them.
 */
#include "net_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace vyo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends every process in a namespace (each one a suite started there) and
// removes the namespace; its links and tables go with it.
void removeNamespace(const std::string& name) {
    // SIGKILL takes effect a moment later and a process may fork meanwhile, so the list is read
    // again until it is empty, for at most 100 rounds of 20 ms, about 2 s. An error text from `ip`
    // starts with no number and ends the loop as an empty list does.
    for (int round = 0; round < 100; ++round) {
        std::istringstream pids(sh("ip netns pids " + name).output);
        long pid = 0;
        bool any = false;
        while (pids >> pid) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            any = true;
        }
        if (!any) break;
        std::this_thread::sleep_for(20ms);
    }
    sh("ip netns del " + name);
}

// What an earlier run with this prefix left when it was killed: namespaces
// and folders named after a process that no longer exists.
void removeLeftovers(const std::string& prefix, const fs::path& root) {
    // A listed line may carry more after the name, so the pattern is anchored at the start alone
    // and m[0] is the bare name. With prefix `t-`, the line `t-cam-812-0 (id: 3)` gives process
    // 812 and the namespace `t-cam-812-0`.
    const std::regex named("^" + prefix + "[a-z][a-z0-9]*-([0-9]+)-[0-9]+");
    std::istringstream list(sh("ip netns list").output);
    for (std::string line; std::getline(list, line);) {
        std::smatch m;
        if (std::regex_search(line, m, named) && processGone(std::stol(m[1]))) removeNamespace(m[0]);
    }
    std::error_code ec;
    const std::regex folder("^" + prefix + "([0-9]+)-[0-9]+$");
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::smatch m;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, m, folder) && processGone(std::stol(m[1]))) fs::remove_all(entry.path(), ec);
    }
}

} // namespace

Shell sh(const std::string& command) {
    // A status of -1 means the shell could not be started; otherwise it is the raw wait status
    // from pclose, in which exit code 1 reads as 256. Callers compare it with 0 and nothing else.
    Shell r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) r.output += buffer;
    r.status = pclose(p);
    return r;
}

bool processGone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

NetworkNamespaces::NetworkNamespaces(const std::string& prefix, const fs::path& workRoot,
                                     const std::vector<std::string>& roles) {
    if (geteuid() != 0) {
        reason = "needs root to make network namespaces";
        return;
    }
    static std::atomic<unsigned> serial{0};
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(serial++);
    std::error_code ec;
    fs::create_directories(workRoot, ec);
    removeLeftovers(prefix, workRoot);
    folder_ = workRoot / (prefix + id);
    // A folder of this very name can remain from an earlier process with the same number.
    // removeLeftovers spares it, since that number is alive again.
    fs::remove_all(folder_, ec);
    // create_directories also returns false for a folder that already exists, so one that could
    // not be removed counts as a failure. Clearing the path keeps the destructor from touching it.
    if (!fs::create_directories(folder_, ec)) {
        failure = "cannot make " + folder_.string();
        folder_.clear();
        return;
    }
    for (const std::string& role : roles) {
        const std::string name = prefix + role + "-" + id;
        const Shell r = sh("ip netns add " + name);
        if (r.status != 0) {
            // Network namespaces this system does not give: a skip.
            reason = "cannot make network namespaces (`ip netns add " + name + "`: " + r.output + ")";
            return;
        }
        names_.emplace_back(role, name);
    }
}

NetworkNamespaces::~NetworkNamespaces() {
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) removeNamespace(it->second);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

const std::string& NetworkNamespaces::name(const std::string& role) const {
    for (const auto& [r, n] : names_)
        if (r == role) return n;
    static const std::string none;
    return none;
}

bool NetworkNamespaces::run(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
        const Shell r = sh(step);
        if (r.status != 0) {
            failure = "`" + step + "` failed: " + r.output;
            return false;
        }
    }
    return true;
}

std::string NetworkNamespaces::veth(const std::string& role, const std::string& device, const std::string& peerRole,
                                    const std::string& peer, const std::string& options,
                                    const std::string& peerOptions) const {
    return "ip -n " + name(role) + " link add " + device + (options.empty() ? "" : " " + options) +
           " type veth peer name " + peer + (peerOptions.empty() ? "" : " " + peerOptions) + " netns " +
           name(peerRole);
}

bool NetworkNamespaces::nft(const std::string& role, const std::string& rules) {
    const std::string file = (folder_ / "rules.nft").string();
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) {
        failure = "cannot write " + file;
        return false;
    }
    std::fputs(rules.c_str(), f);
    std::fclose(f);
    const Shell r = sh("ip netns exec " + name(role) + " nft -f " + file);
    if (r.status != 0) failure = "nft refused the rules (" + r.output + ")\n" + rules;
    return r.status == 0;
}

uint64_t NetworkNamespaces::nftCounter(const std::string& role, const std::string& table,
                                       const std::string& counter) const {
    const Shell r = sh("ip netns exec " + name(role) + " nft list counter " + table + " " + counter);
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.output, m, std::regex("packets ([0-9]+)"))) return UINT64_MAX;
    return std::stoull(m[1]);
}

InNamespace::InNamespace(const std::string& name) {
    // setns moves the calling thread alone, so its own namespace is held open through thread-self,
    // and the object has to be destroyed on the thread that made it. The target's descriptor can
    // be closed right after: the thread itself keeps the namespace in use.
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

InNamespace::~InNamespace() {
    if (entered_) {
        EXPECT_EQ(setns(own_, CLONE_NEWNET), 0);
    }
    if (own_ >= 0) close(own_);
}

CameraProgram::CameraProgram(const NetworkNamespaces& net, const std::string& role, const std::string& commandLine,
                             const std::string& fifoName) {
    fifo_ = (net.folder() / fifoName).string();
    unlink(fifo_.c_str());
    if (mkfifo(fifo_.c_str(), 0600) != 0) {
        problem = "cannot make the FIFO " + fifo_;
        return;
    }
    out_ = popen(("ip netns exec " + net.name(role) + " " + commandLine + " " + fifo_).c_str(), "r");
    // Blocks until the program prints its first line or closes its output. `ready 4711 a b` gives
    // pid 4711 and the fields `a b`; anything else lands in `problem` and leaves pid at -1.
    const std::string first = line();
    std::smatch m;
    if (std::regex_search(first, m, std::regex("^ready ([0-9]+) ?([^\n]*)"))) {
        pid = std::stol(m[1]);
        readyFields = m[2];
    } else {
        problem = first;
    }
}

CameraProgram::~CameraProgram() {
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGCONT); // a stopped camera could not end
    // A camera still waiting for its FIFO to open finds it closed at once.
    if (writer_ < 0 && !fifo_.empty()) writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer_ >= 0) close(writer_);
    // The wait comes after the writer is closed, which asks the program to end, and before pclose,
    // which would block without limit on one that never ends.
    const auto deadline = Clock::now() + 10s;
    while (pid > 0 && !processGone(pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (pid > 0 && !processGone(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
    if (out_ != nullptr) pclose(out_);
    if (!fifo_.empty()) unlink(fifo_.c_str());
}

std::string CameraProgram::line() {
    char buffer[256];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return "(no output)";
    return buffer;
}

bool CameraProgram::go() {
    // The camera opens its end once it is ready; a camera that died never does.
    const auto deadline = Clock::now() + 20s;
    // Without a reader a non-blocking open for writing fails at once, where a blocking one would
    // hang on a dead camera. The descriptor stays open after `go`, since closing it stops the
    // stream.
    while ((writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return writer_ >= 0 && write(writer_, "go\n", 3) == 3;
}

bool CameraProgram::sent(uint64_t& datagrams, uint64_t& frames) {
    const std::string s = line();
    std::smatch m;
    if (!std::regex_search(s, m, std::regex("^sent ([0-9]+) ([0-9]+)"))) {
        problem = s;
        return false;
    }
    datagrams = std::stoull(m[1]);
    frames = std::stoull(m[2]);
    return true;
}

void CameraProgram::signal(int s) const {
    // Without the guard, kill with -1 would signal every process root may reach.
    if (pid > 0) kill(static_cast<pid_t>(pid), s);
}

} // namespace vyo::test
