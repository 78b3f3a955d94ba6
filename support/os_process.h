// What a program around the libraries needs from the operating system: the
// tool and the tests load the libraries at run time, find the folder of
// their own executable, catch Ctrl-C and ask whether they write to a
// terminal. Not part of either library. POSIX half in os_process_posix.cpp,
// Windows half in os_process_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyo::os {

// A loaded shared library (a DLL on Windows); nullptr when it failed, and
// lastLibraryError() says why. `global` makes its symbols available to
// libraries loaded later (POSIX; Windows keeps every DLL's names apart).
void* loadLibrary(const std::string& path, bool global = false);
void closeLibrary(void* library);
// The address of an exported function or datum, nullptr when absent.
void* findSymbol(void* library, const char* name);
std::string lastLibraryError();
// Called first thing in a program: every later load (including the
// imports of what it loads) looks in the program's folder and the system's,
// never in the current folder or along PATH (Windows; elsewhere the loader
// never looks there unasked). False when the system cannot restrict it.
bool restrictLibrarySearch();

// The file names the platform gives the two libraries.
const char* netLibraryFileName(); // libVyoNet.so.1 / VyoNet.dll
const char* usbLibraryFileName(); // libVyoUsb.so.1 / VyoUsb.dll

// The file of the library or program that holds `address`; empty when unknown.
std::string moduleFileOf(const void* address);

// The running program's own file; empty when unknown.
std::string executablePath();
uint32_t processId();

// Calls handler (from a signal handler or a console thread: it may only set
// an atomic flag) on Ctrl-C and on a termination request.
void onInterrupt(void (*handler)());
// Calls handler (on a thread of its own, which may only set an atomic flag)
// once standard input reaches its end: a program started with a pipe there
// ends when whoever holds the other end closes it or dies.
void onStdinClosed(void (*handler)());
// The program has stopped after an interrupt (or ended anyway): a closed
// console (Windows), whose process ends once its handler returns, waits for
// this up to about 4 s after calling the handler.
void stoppedCleanly();
#ifdef _WIN32
// The console handler's work for one event, as the system calls it (tests
// call it directly): left to the next handler, handled, or (a closed
// console) handled after the clean stop or after waiting for it in vain.
enum class ConsoleOutcome { notHandled, handled, stoppedCleanly, stopTimedOut };
ConsoleOutcome handleConsoleEvent(unsigned long event);
#endif
bool stdoutIsTerminal();

// The calling thread's name (as nameThisThread set it) into out; false when
// the system cannot tell. Allocates nothing from the C++ heap.
bool thisThreadName(char* out, std::size_t size);

// True when this Windows program runs under wine (whose socket calls cost
// far more than Windows' own); false elsewhere.
bool underWine();

// Sets (value non-null) or removes an environment variable of this process.
void setEnvironment(const char* name, const char* value);

} // namespace vyo::os
