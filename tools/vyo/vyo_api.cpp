#include "vyo_api.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "support/exported_name.h"
#include "support/os_process.h"

namespace vyo::tool {

const char* sonameOf(LibraryKind kind) {
    return kind == LibraryKind::net ? vyo::os::netLibraryFileName() : vyo::os::usbLibraryFileName();
}

namespace {

// The one symbol without which the library is not one of ours.
void requireSymbol(void* lib, const char* name, const std::string& libName) {
    if (vyo::os::findSymbol(lib, name) == nullptr) throw std::runtime_error(libName + " lacks " + name);
}

// Stands in for a function a library does not export, so a call answers
// "not supported" instead of jumping through a null pointer.
template <typename T>
struct Missing;
template <typename R, typename... A>
struct Missing<R(VYO_CALL*)(A...)> {
    static R VYO_CALL call(A...) {
        if constexpr (std::is_same_v<R, VYO_Status>) {
            return VYO_StatusNotSupported;
        } else {
            return R{};
        }
    }
};

template <typename F>
F load(void* lib, const char* name) {
    void* p = vyo::os::findSymbol(lib, vyo::exportedName<F>(name).c_str());
    return p != nullptr ? reinterpret_cast<F>(p) : &Missing<F>::call;
}

} // namespace

// Where the tool looks for a library: beside itself when installed
// (<prefix>/<libdir>; on Windows the tool's own folder, where the build
// puts the DLLs too). Elsewhere also where this build made it, then the
// loader's search; the paths are worked out here rather than left to the
// tool's RUNPATH, which a dlopen interposed by a sanitizer runtime would not
// consult. Windows gets neither: a build-tree path compiled in names a folder
// any user may create on a drive, and a bare name is looked for in the
// current folder and along PATH.
std::string locate(LibraryKind kind) {
    const std::string soname = sonameOf(kind);
    std::error_code ec;
    const std::filesystem::path exe = vyo::os::executablePath();
    if (!exe.empty()) {
        const auto installed = exe.parent_path() / VYO_TOOL_INSTALLED_LIBDIR / soname;
        if (std::filesystem::exists(installed, ec)) return installed.string();
    }
#if defined(VYO_TOOL_BUILT_NET_DIR) && defined(VYO_TOOL_BUILT_USB_DIR)
    const std::filesystem::path built =
        std::filesystem::path(kind == LibraryKind::net ? VYO_TOOL_BUILT_NET_DIR : VYO_TOOL_BUILT_USB_DIR) / soname;
    if (std::filesystem::exists(built, ec)) return built.string();
    return soname;
#else
    throw std::runtime_error(soname + " is not beside " + (exe.empty() ? std::string("the tool") : exe.string()) +
                             " (" + (kind == LibraryKind::net ? "--net-library" : "--usb-library") +
                             " names the one to use)");
#endif
}

VyoApi::VyoApi(LibraryKind kind, const std::string& path) : kind_(kind), name_(path.empty() ? sonameOf(kind) : path) {
    const std::string file = path.empty() ? locate(kind) : path;
    lib_ = vyo::os::loadLibrary(file);
    if (lib_ == nullptr) {
        throw std::runtime_error(std::string("cannot load ") + file + ": " + vyo::os::lastLibraryError());
    }
    try {
#define VYO_TOOL_LOAD(fn) fn = load<decltype(fn)>(lib_, #fn);
        VYO_TOOL_FUNCTIONS(VYO_TOOL_LOAD)
#undef VYO_TOOL_LOAD
#define VYO_TOOL_LOAD_OPTIONAL(fn) fn = load<decltype(fn)>(lib_, #fn);
        VYO_TOOL_OPTIONAL_FUNCTIONS(VYO_TOOL_LOAD_OPTIONAL)
#undef VYO_TOOL_LOAD_OPTIONAL
        requireSymbol(lib_, vyo::exportedName<decltype(VYOgetConfigStructOrg)>("VYOgetConfigStructOrg").c_str(), name_);
        uint8_t slot = 0;
        configFields = VYOgetConfigStructOrg(&configFieldCount, &slot);
        if (configFields == nullptr || slot != 8) {
            throw std::runtime_error(name_ + " describes its configuration record unexpectedly");
        }
        // The two export the same names; only VyoNet's record has averageWindowLength.
        bool netRecord = false;
        for (uint32_t i = 0; i < configFieldCount; ++i) {
            const char* field = configFields[i].fieldName;
            if (field != nullptr && std::string_view(field) == "averageWindowLength") netRecord = true;
        }
        if (netRecord != (kind == LibraryKind::net)) {
            throw std::runtime_error(file + " is " + (netRecord ? "libVyoNet" : "libVyoUsb") + ", not the " +
                                     (kind == LibraryKind::net ? "libVyoNet" : "libVyoUsb") + " this command needs");
        }
    } catch (...) {
        vyo::os::closeLibrary(lib_);
        throw;
    }
}

VyoApi::~VyoApi() {
    if (lib_ != nullptr) vyo::os::closeLibrary(lib_);
}

std::string VyoApi::statusText(VYO_Status status) const {
    char text[160] = {};
    if (VYOstatusToString(status, text, sizeof text) != VYO_StatusOk) return std::to_string(status);
    return text;
}

std::string VyoApi::eventText(VYO_EventId eventId) const {
    char text[160] = {};
    if (VYOeventIdToString(eventId, text, sizeof text) != VYO_StatusOk) return std::to_string(eventId);
    return text;
}

} // namespace vyo::tool
