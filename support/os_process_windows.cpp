#include <windows.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "os_process.h"

namespace vyo::os {

namespace {
std::atomic<void (*)()> interruptHandler{nullptr};
// Set by stoppedCleanly; made before the console handler is installed.
HANDLE cleanStop = nullptr;
// Windows ends the process about 5 s after the console was closed.
constexpr DWORD closeWaitMs = 4000;
BOOL WINAPI onConsoleEvent(DWORD event) { return handleConsoleEvent(event) != ConsoleOutcome::notHandled; }
thread_local DWORD lastError = 0;
} // namespace

ConsoleOutcome handleConsoleEvent(unsigned long event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return ConsoleOutcome::notHandled;
    if (auto handler = interruptHandler.load(); handler != nullptr) handler();
    if (event != CTRL_CLOSE_EVENT || cleanStop == nullptr) return ConsoleOutcome::handled;
    // A closed console ends the process as soon as this returns: first the
    // program stops as it does on Ctrl-C (handles closed, recordings complete).
    return WaitForSingleObject(cleanStop, closeWaitMs) == WAIT_OBJECT_0 ? ConsoleOutcome::stoppedCleanly
                                                                         : ConsoleOutcome::stopTimedOut;
}

void stoppedCleanly() {
    if (cleanStop != nullptr) SetEvent(cleanStop);
}

// By its full path, and what the library imports (VyoUsb.dll: libusb0.dll)
// is looked for beside it first, then in the system's folders; never in the
// current folder or along PATH. Windows 7 without its loader update lacks
// these flags: there the altered search order also starts at the library's
// own folder.
void* loadLibrary(const std::string& path, bool) {
    char full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) {
        lastError = n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    HMODULE m = LoadLibraryExA(full, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (m == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
        m = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m == nullptr) lastError = GetLastError();
    return reinterpret_cast<void*>(m);
}

bool restrictLibrarySearch() {
    // Looked up: Windows 7 has it only with its loader update.
    using SetDefault = BOOL(WINAPI*)(DWORD);
    const auto setDefault = reinterpret_cast<SetDefault>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    SetDllDirectoryA(""); // the current folder out of the older search order too
    return setDefault != nullptr && setDefault(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;
}

void closeLibrary(void* library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

void* findSymbol(void* library, const char* name) {
    FARPROC p = GetProcAddress(static_cast<HMODULE>(library), name);
    if (p == nullptr) lastError = GetLastError();
    return reinterpret_cast<void*>(p);
}

std::string lastLibraryError() {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, lastError, 0, text,
                   sizeof text, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s.empty() ? "error " + std::to_string(lastError) : s + " (" + std::to_string(lastError) + ")";
}

const char* netLibraryFileName() { return "VyoNet.dll"; }
const char* usbLibraryFileName() { return "VyoUsb.dll"; }

std::string moduleFileOf(const void* address) {
    HMODULE m = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &m))
        return {};
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(m, path, sizeof path);
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

std::string executablePath() {
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void onInterrupt(void (*handler)()) {
    interruptHandler = handler;
    static const bool installed = [] {
        cleanStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
    }();
    (void)installed;
}

void onStdinClosed(void (*handler)()) {
    std::thread([handler] {
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[256];
        DWORD n = 0;
        while (in != nullptr && in != INVALID_HANDLE_VALUE && ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        }
        handler();
    }).detach(); // still reading when the program ends otherwise
}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool thisThreadName(char* out, std::size_t size) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto getDescription = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (getDescription == nullptr || size == 0) return false;
    PWSTR wide = nullptr;
    if (FAILED(getDescription(GetCurrentThread(), &wide)) || wide == nullptr) return false;
    std::size_t i = 0;
    for (; i + 1 < size && wide[i] != L'\0'; ++i) out[i] = static_cast<char>(wide[i]);
    out[i] = '\0';
    LocalFree(wide);
    return true;
}

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void setEnvironment(const char* name, const char* value) {
    // Both the C runtime's copy (getenv) and the process's (GetEnvironmentVariable).
    _putenv_s(name, value != nullptr ? value : "");
    SetEnvironmentVariableA(name, value);
}

} // namespace vyo::os
