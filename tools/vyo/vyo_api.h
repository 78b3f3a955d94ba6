// One loaded VYO library: its dlopen handle and a table of its functions.
// Both libraries export the same names, so each is opened RTLD_LOCAL and
// reached only through its own table; a process can hold both at once.
#pragma once

#include <string>

#include "vyo/vyo.h"

namespace vyo::tool {

#define VYO_TOOL_FUNCTIONS(X)     \
    X(VYOstatusToString)          \
    X(VYOeventIdToString)         \
    X(VYOgetVersion)              \
    X(VYOinitConfig)              \
    X(VYOgetConfigStructOrg)      \
    X(VYOgetDistances)            \
    X(VYOgetAmplitudes)           \
    X(VYOgetFlags)                \
    X(VYOgetXYZcoordinates)       \
    X(VYOcloneFrame)              \
    X(VYOfreeFrame)               \
    X(VYOfreeDeviceInfo)          \
    X(VYOopen)                    \
    X(VYOclose)                   \
    X(VYOisRunning)               \
    X(VYOisConnected)             \
    X(VYOsetKeepAliveMsgInterval) \
    X(VYOsetControlCrcEnabled)    \
    X(VYOstartDiscovery)          \
    X(VYOstopDiscovery)           \
    X(VYOgetFrame)                \
    X(VYOgetStreamStatistics)     \
    X(VYOresetStreamStatistics)   \
    X(VYOreadRegister)            \
    X(VYOwriteRegister)           \
    X(VYOsendReset)               \
    X(VYOsetFrameMode)            \
    X(VYOgetFrameMode)            \
    X(VYOgetIntegrationTime)      \
    X(VYOsetIntegrationTime)      \
    X(VYOgetFrameRate)            \
    X(VYOsetFrameRate)            \
    X(VYOgetModulationFrequency)  \
    X(VYOsetModulationFrequency)  \
    X(VYOgetGlobalOffset)         \
    X(VYOsetGlobalOffset)         \
    X(VYOwriteCurrentConfigToNvm) \
    X(VYOrestoreDefaultConfig)    \
    X(VYOgetDeviceInfo)           \
    X(VYOflashUpdate)             \
    X(VYOfirmwareUpdate)

// Offered by VyoNet only; in a table of VyoUsb they answer "not supported".
#define VYO_TOOL_OPTIONAL_FUNCTIONS(X) \
    X(VYOgetSerializedLength)          \
    X(VYOserializeFrame)               \
    X(VYOdeserializeFrame)

enum class LibraryKind { net, usb };

class VyoApi {
public:
    // Loads the library of that kind: `path` if given, else its SONAME through
    // the usual search (the tool's RUNPATH, then the system). Throws
    // std::runtime_error with dlerror()'s text when it cannot.
    VyoApi(LibraryKind kind, const std::string& path = {});
    ~VyoApi();
    VyoApi(const VyoApi&) = delete;
    VyoApi& operator=(const VyoApi&) = delete;

    LibraryKind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    // "VYO_StatusTimeOut" for -5, through the library's own text function.
    std::string statusText(VYO_Status status) const;
    std::string eventText(VYO_EventId eventId) const;

#define VYO_TOOL_DECLARE(fn) decltype(&::fn) fn = nullptr;
    VYO_TOOL_FUNCTIONS(VYO_TOOL_DECLARE)
    VYO_TOOL_OPTIONAL_FUNCTIONS(VYO_TOOL_DECLARE)
#undef VYO_TOOL_DECLARE
    const VYO_ConfigFieldDesc* configFields = nullptr;
    uint32_t configFieldCount = 0;

private:
    LibraryKind kind_;
    std::string name_;
    void* lib_ = nullptr;
};

// The file name of a library as the dynamic loader knows it.
const char* sonameOf(LibraryKind kind);

} // namespace vyo::tool
