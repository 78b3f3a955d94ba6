#include <windows.h>

#include <cwchar>

#include "os_time.h"

namespace vyo {

namespace {

// Sleeps shorter than the scheduler's tick need a high-resolution waitable
// timer (Windows 10 1803 and later); older systems fall back to Sleep. One
// per sleep: a timer kept per thread would need a thread_local destructor to
// close it, which the MinGW-w64 runtime runs on freed storage, and without
// one every thread that ever slept would leak its handle.
HANDLE highResolutionTimer() {
    return CreateWaitableTimerExW(nullptr, nullptr, 0x00000002 /* CREATE_WAITABLE_TIMER_HIGH_RESOLUTION */,
                                  TIMER_ALL_ACCESS);
}

// Microseconds of the performance counter: GetTickCount64 moves in steps of
// the scheduler's tick (up to 16 ms), too coarse for the deadlines.
uint64_t nowUs() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const auto count = static_cast<uint64_t>(c.QuadPart);
    return count / frequency * 1000000u + count % frequency * 1000000u / frequency;
}

} // namespace

uint32_t tickMs() { return static_cast<uint32_t>(nowUs() / 1000u); }

// The precise system time (Windows 8 and later): GetSystemTimeAsFileTime
// moves in scheduler ticks. 100 ns units since 1601, moved to 1970.
uint64_t hostTimeUs() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr uint64_t from1601To1970 = 116444736000000000u;
    return ticks > from1601To1970 ? (ticks - from1601To1970) / 10u : 0;
}

// Sleep may end up to a scheduler tick early: sleeps again until the time is up.
void sleepMs(uint32_t ms) {
    const uint64_t end = nowUs() + uint64_t{ms} * 1000u;
    for (uint64_t now = nowUs(); now < end; now = nowUs()) Sleep(static_cast<DWORD>((end - now + 999) / 1000));
}

void sleepUs(uint32_t us) {
    if (us >= 1000) {
        Sleep(us / 1000);
        return;
    }
    if (HANDLE t = highResolutionTimer(); t != nullptr) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(us) * 10; // relative, in 100 ns units
        const bool set = SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE);
        if (set) WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        if (set) return;
    }
    Sleep(0); // gives the processor away without waiting a whole tick
}

void nameThisThread(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (setDescription == nullptr) return;
    wchar_t wide[16];
    std::size_t i = 0;
    for (; i + 1 < sizeof wide / sizeof wide[0] && name[i] != '\0'; ++i) wide[i] = static_cast<wchar_t>(name[i]);
    wide[i] = L'\0';
    setDescription(GetCurrentThread(), wide);
}

} // namespace vyo
