/*
 * Serves program loading, process facts and shutdown requests through the POSIX loader, signals
 * and /proc. A failed load or symbol lookup leaves its text with the loader, where
 * lastLibraryError fetches it. Interrupts run from onInterrupt, which keeps one handler for the
 * whole process, through onSignal to that handler; the end of standard input is noticed by a
 * detached thread instead.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "os_process.h"

namespace vyo::os {

namespace {
void (*interruptHandler)() = nullptr;
extern "C" void onSignal(int) {
    if (interruptHandler != nullptr) interruptHandler();
}
} // namespace

void* loadLibrary(const std::string& path, bool global) {
    // RTLD_NOW resolves function references during the load, so a missing one fails here and not
    // at a later call.
    return dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
}
void closeLibrary(void* library) {
    if (library != nullptr) dlclose(library);
}
void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

bool restrictLibrarySearch() { return true; }

// A signal ends nothing by itself here: the program stops in its own time.
void stoppedCleanly() {}

std::string lastLibraryError() {
    // Reading the error also clears it: a second call without a new failure returns "unknown
    // error".
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

const char* netLibraryFileName() { return "libVyoNet.so.1"; }
const char* usbLibraryFileName() { return "libVyoUsb.so.1"; }

std::string moduleFileOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

std::string executablePath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

void onInterrupt(void (*handler)()) {
    // Stored before sigaction, because a signal may arrive as soon as onSignal is installed.
    interruptHandler = handler;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void onStdinClosed(void (*handler)()) {
    std::thread([handler] {
        char buffer[256];
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            // The input itself is discarded. A read cut short by a signal is repeated; zero bytes
            // or another error ends the wait.
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        handler();
    }).detach(); // still reading when the program ends otherwise
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

bool underWine() { return false; }

bool thisThreadName(char* out, std::size_t size) { return pthread_getname_np(pthread_self(), out, size) == 0; }

void setEnvironment(const char* name, const char* value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
}

} // namespace vyo::os
