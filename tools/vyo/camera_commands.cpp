// Commands that read or change a camera: info, discover, registers, settings
// and its saved configuration.
#include "command_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "frame_files.h"
#include "stream_counters.h"

namespace vyo::tool {

namespace {

// width is the least number of digits, zero-padded and without the 0x: 12 gives 0xC at width 0 and
// 0x000C at width 4. The longest result, 0x and eight digits with the terminator, takes 11 of the
// 16 bytes.
std::string hex(uint32_t v, int width = 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
    return buf;
}

// The frame mode the library reads back (the Ethernet camera's mode
// register, the USB handle's mode), or why it cannot.
std::string heldFrameMode(Session& s) {
    VYO_FrameMode mode = 0;
    // A failed read comes back as text in parentheses and not as an exception, so info goes on to
    // its next line and set still prints what was asked.
    const VYO_Status st = s.api().VYOgetFrameMode(s.handle(), &mode);
    return st == VYO_StatusOk ? std::to_string(mode) : "(" + s.api().statusText(st) + ")";
}

// strtod must have used the whole text, so 25x is refused; the empty text needs its own test,
// since there end equals the end of the string as well. errno is cleared first because strtod sets
// it on overflow (1e999) but never resets it. isfinite refuses the words nan and inf, which strtod
// accepts.
double parseDouble(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
        throw ArgumentError(what + ": '" + text + "' is not a number");
    }
    return v;
}

} // namespace

namespace {

// The frame mode and the image a frame of it brings: the Ethernet camera's
// mode register names the mode; a frame (from the built-in camera, a camera
// streaming to --data, or the Q410) shows the channels and their size.
void showFrameInfo(Session& s, bool frames) {
    VyoApi& api = s.api();
    std::printf("frame mode      %s\n", heldFrameMode(s).c_str());
    if (!frames) {
        std::printf("image           (give --data to see a frame)\n");
        return;
    }
    VYO_Frame* frame = nullptr;
    // Waits 2000 ms at most. A failure is printed and not raised, so runInfo carries on after it.
    const VYO_Status st = api.VYOgetFrame(s.handle(), &frame, 2000);
    if (st != VYO_StatusOk) {
        // The same hint as stream and grab give: frames go to the camera's data target.
        const std::string hint =
            st == VYO_StatusTimeOut && api.kind() == LibraryKind::net ? "; " + noFramesError(s) : "";
        std::printf("image           (no frame within 2 s: %s%s)\n", api.statusText(st).c_str(), hint.c_str());
        return;
    }
    OwnedFrame owned(&api, frame);
    std::string channels;
    uint16_t w = 0, h = 0;
    for (int i = 0; i < frame->channelCount; ++i) {
        const VYO_Channel* c = frame->channels[i];
        channels += std::string(channels.empty() ? "" : ", ") + channelName(c->id);
        // The size shown is that of the first channel with a nonzero width; the comma puts both
        // assignments under the if.
        if (w == 0) w = c->xRes, h = c->yRes;
    }
    std::printf("image size      %ux%u\n", w, h);
    std::printf("channels        %s\n", channels.c_str());
}

// `vyo info` for a streaming camera: the stream's counters over a second in
// which the tool takes every frame, as an application would (frames left in
// the queue would count as dropped by the queue).
void printStreamCounters(Session& s) {
    const VyoApi& api = s.api();
    // Resets the counters so that they cover this second alone; if the library refuses, the
    // section is left out without an error.
    if (api.VYOresetStreamStatistics(s.handle()) != VYO_StatusOk) return;
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        VYO_Frame* frame = nullptr;
        // The OwnedFrame is the whole body of the if, so its life ends there and it is gone before
        // the next frame is awaited.
        if (api.VYOgetFrame(s.handle(), &frame, 100) == VYO_StatusOk) OwnedFrame owned(&api, frame);
    }
    VYO_StreamStatistics st;
    if (!readStreamStatistics(api, s.handle(), st)) return;
    std::printf("stream (1 s)\n");
    for (const auto& [label, value] : streamCounterTable(st, api.kind() == LibraryKind::net))
        std::printf("  %-18s%llu\n", label.c_str(), static_cast<unsigned long long>(value));
}

} // namespace

void runInfo(const ConnectionOptions& o) {
    // A named Ethernet camera without --data leaves frames false: showFrameInfo then prints its
    // hint and the stream counters are left out.
    OpenRequest request;
    // A frame shows the image size, where one can come without a --data the user did not give.
    request.frames = libraryFor(o, false) == LibraryKind::usb || !namesNetCamera(o) || !o.data.empty();
    request.queue = request.frames;
    Session s(o, request);
    VyoApi& api = s.api();
    uint32_t major = 0, minor = 0, nonFunc = 0;
    char built[64] = {};
    uint16_t types[16] = {};
    // Goes in as the room in types and comes back as the number of codes; the loop below also
    // stops at 16, so a larger count cannot read past the array.
    uint32_t typeCount = 16;
    check(api, api.VYOgetVersion(&major, &minor, &nonFunc, built, sizeof built, types, &typeCount), "VYOgetVersion");
    std::printf("connected to    %s\n", s.description().c_str());
    std::printf("library         %s %u.%u.%u (built %s)\n", api.name().c_str(), major, minor, nonFunc, built);
    std::string typeList;
    for (uint32_t i = 0; i < typeCount && i < 16; ++i) typeList += (i ? " " : "") + hex(types[i], 4);
    std::printf("device types    %s\n", typeList.c_str());

    // The lines below print straight from info, strings and addresses included, so they have to
    // stay ahead of VYOfreeDeviceInfo.
    VYO_DeviceInfo* info = nullptr;
    check(api, api.VYOgetDeviceInfo(s.handle(), &info), "VYOgetDeviceInfo");
    std::printf("device type     %s\n", hex(info->deviceType, 4).c_str());
    std::printf("order number    %s\n", info->productOrderNumber ? info->productOrderNumber : "(unknown)");
    std::printf("serial number   %u\n", info->serialNumber);
    std::printf("firmware        %u.%u.%u\n", info->firmwareVersionMajor, info->firmwareVersionMinor,
                info->firmwareVersionNonFunc);
    auto address = [](const uint8_t* a, uint32_t len) {
        if (a == nullptr || len < 4) return std::string("-");
        return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
               std::to_string(a[3]);
    };
    if (api.kind() == LibraryKind::net) {
        std::printf("camera address  %s\n", address(info->netAddress1, info->netAddress1Len).c_str());
        std::printf("subnet mask     %s\n", address(info->netAddress2, info->netAddress2Len).c_str());
        // What the camera reports of itself (after restore-defaults possibly
        // not the ports in use), apart from what this connection uses.
        std::printf("control ports   TCP %u, UDP %u (as the camera reports them)\n", info->netPort1, info->netPort2);
        std::printf("data target     %s:%u (as the camera reports it)\n",
                    address(info->netAddress3, info->netAddress3Len).c_str(), info->netPort3);
        std::printf("this connection %s\n", s.connectionText().c_str());
    }
    api.VYOfreeDeviceInfo(info);

    uint32_t it = 0, mf = 0;
    float fr = 0, go = 0;
    // value is built before st is looked at, from variables that start at 0; after a failed call
    // it is ignored and the status text shown in its place. A setting that cannot be read thus
    // does not end the command.
    auto show = [&](const char* label, VYO_Status st, const std::string& value) {
        std::printf("%-16s%s\n", label, st == VYO_StatusOk ? value.c_str() : ("(" + api.statusText(st) + ")").c_str());
    };
    VYO_Status st = api.VYOgetIntegrationTime(s.handle(), &it);
    show("integration     ", st, std::to_string(it));
    auto number = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        return std::string(buf);
    };
    st = api.VYOgetFrameRate(s.handle(), &fr);
    show("frame rate      ", st, number(fr) + " frames/s");
    if (api.kind() == LibraryKind::net) {
        st = api.VYOgetModulationFrequency(s.handle(), &mf);
        show("modulation      ", st, std::to_string(mf) + " Hz");
    }
    st = api.VYOgetGlobalOffset(s.handle(), &go);
    show("global offset   ", st, number(go));
    std::printf("connected       %s\n", api.VYOisConnected(s.handle()) ? "yes" : "no");
    showFrameInfo(s, request.frames);
    if (request.frames) printStreamCounters(s);
}

namespace {
std::atomic<const VyoApi*> discoveryApi{nullptr};
// The callback gets nothing but the device information, so runDiscover shares the count and the
// serial list with it through variables out here. They are atomic, which keeps the accesses
// defined on whichever thread the library calls.
std::atomic<int> discovered{0};
// The built-in simulator's cameras, which discovery marks as such.
std::atomic<const std::vector<uint32_t>*> simulatedSerials{nullptr};
// Numbers the cameras from 1 in the order they are reported; a null info is neither printed nor
// counted. A camera is marked when its serial number is in the simulator's list; without a
// simulator that list is null and none is marked.
void VYO_CALL onDeviceFound(VYO_DeviceInfo* info) {
    if (info == nullptr) return;
    const int n = ++discovered;
    const std::vector<uint32_t>* sim = simulatedSerials.load();
    const bool simulated = sim != nullptr && std::find(sim->begin(), sim->end(), info->serialNumber) != sim->end();
    std::printf("camera %d: device type %s, order number %s, serial number %u, firmware %u.%u.%u%s\n", n,
                hex(info->deviceType, 4).c_str(), info->productOrderNumber ? info->productOrderNumber : "(unknown)",
                info->serialNumber, info->firmwareVersionMajor, info->firmwareVersionMinor,
                info->firmwareVersionNonFunc, simulated ? " (simulated)" : "");
}
} // namespace

void runDiscover(const ConnectionOptions& o) {
    checkConnectionOptions(o, OptionUse::discovery, true);
    // Declared before api and so destroyed after it: the simulator outlasts the library that lists
    // its cameras. With --usb it stays null.
    std::unique_ptr<UsbSimHost> sim;
    if (!o.usb) sim = std::make_unique<UsbSimHost>(o.simCameras, o.usbSimLibrary);
    VyoApi api(LibraryKind::usb, o.usbLibrary);
    discoveryApi.store(&api);
    discovered.store(0);
    simulatedSerials.store(sim ? &sim->serials() : nullptr);
    // The code relies on the callbacks having run by the time this returns: the serial list is
    // withdrawn and the count read right after it.
    const VYO_Status st = api.VYOstartDiscovery(nullptr, onDeviceFound);
    // Cleared before check, so no pointer to these locals stays behind if check throws.
    simulatedSerials.store(nullptr);
    discoveryApi.store(nullptr);
    check(api, st, "VYOstartDiscovery");
    std::printf("%s found\n", count(static_cast<std::size_t>(discovered.load()), "camera").c_str());
}

void runRegRead(const ConnectionOptions& o, const std::string& addressText, const std::string& countText) {
    const uint32_t address = parseU32(addressText, "register address");
    const uint32_t count = countText.empty() ? 1 : parseU32(countText, "register count");
    if (count == 0 || count > 4096) throw ArgumentError("register count must be 1 to 4096");
    // The sum is made in 64 bits: in 32 bits 0xFFFFFFFF + 2 - 1 would wrap to 0 and pass. 0xFFFE
    // with 2 registers ends at 0xFFFF and is accepted, with 3 it is refused.
    if (libraryFor(o, false) == LibraryKind::net && uint64_t{address} + count - 1 > 0xFFFF) {
        throw ArgumentError("Ethernet registers end at 0xFFFF");
    }
    Session s(o, {});
    std::vector<uint32_t> values(count);
    uint32_t done = count;
    const VYO_Status st = s.api().VYOreadRegister(s.handle(), address, values.data(), &done);
    // Printed ahead of the status check, so that the registers counted in done are shown even when
    // the read ends in an error; i < count keeps the loop inside values whatever done holds.
    for (uint32_t i = 0; i < done && i < count; ++i) {
        std::printf("%s = %u (%s)\n", hex(address + i, 4).c_str(), values[i], hex(values[i]).c_str());
    }
    check(s.api(), st, "VYOreadRegister");
    if (done < count)
        throw ToolError("the camera answered " + std::to_string(done) + " of " + std::to_string(count) + " registers");
}

void runRegWrite(const ConnectionOptions& o, const std::string& addressText,
                 const std::vector<std::string>& valueTexts) {
    const uint32_t address = parseU32(addressText, "register address");
    if (valueTexts.empty()) throw ArgumentError("reg write wants at least one value");
    std::vector<uint32_t> values;
    const bool net = libraryFor(o, false) == LibraryKind::net;
    for (const auto& t : valueTexts) {
        const uint32_t v = parseU32(t, "register value");
        if (net && v > 0xFFFF) throw ArgumentError("Ethernet registers hold 16 bits: " + t + " does not fit");
        values.push_back(v);
    }
    // values holds at least one entry by now, so the - 1 cannot wrap.
    if (net && uint64_t{address} + values.size() - 1 > 0xFFFF) throw ArgumentError("Ethernet registers end at 0xFFFF");
    Session s(o, changing);
    // Passed by address: the message reports the number the library leaves here. This local hides
    // the helper of the same name, hence the qualified call below.
    uint32_t count = static_cast<uint32_t>(values.size());
    check(s.api(), s.api().VYOwriteRegister(s.handle(), address, values.data(), &count), "VYOwriteRegister");
    std::printf("wrote %s from %s\n", vyo::tool::count(count, "register").c_str(), hex(address, 4).c_str());
}

namespace {

std::string shortNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// What the camera holds after a set: the value read back, beside the one asked
// for, so a value the register truncated is seen as such.
void showHeld(const char* label, const std::string& asked, const std::string& held) {
    // asked is the text as typed and not the parsed number, so rounding on the way to the camera
    // shows up too.
    std::printf("%s: asked %s, camera holds %s\n", label, asked.c_str(), held.c_str());
}

} // namespace

// For each known setting the steps are the same: parse, open the session, set, read back, print.
// The session is opened inside the branches so that a malformed number or an unknown name is
// refused before the camera is contacted. The names match those the command line offers; a name
// added there needs a branch here.
void runSet(const ConnectionOptions& o, const std::string& setting, const std::string& value) {
    const bool net = libraryFor(o, false) == LibraryKind::net;
    // Numbers are parsed here, before anything is opened; which values the
    // camera can hold the library says when it refuses one.
    if (setting == "mode") {
        const uint32_t mode = parseU32(value, "frame mode");
        // Keeps the cast below from changing the value: 2147483648 would turn negative in a signed
        // 32-bit mode.
        if (mode > INT32_MAX) throw ArgumentError("frame mode: '" + value + "' does not fit in 31 bits");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetFrameMode(s.handle(), static_cast<VYO_FrameMode>(mode)), "VYOsetFrameMode");
        showHeld("frame mode", value, heldFrameMode(s));
    } else if (setting == "integration-time") {
        const uint32_t t = parseU32(value, "integration time");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetIntegrationTime(s.handle(), t), "VYOsetIntegrationTime");
        uint32_t held = 0;
        check(s.api(), s.api().VYOgetIntegrationTime(s.handle(), &held), "VYOgetIntegrationTime");
        showHeld("integration time", value, std::to_string(held));
    } else if (setting == "frame-rate") {
        const double f = parseDouble(value, "frame rate");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetFrameRate(s.handle(), asFloat(f)), "VYOsetFrameRate");
        float held = 0;
        check(s.api(), s.api().VYOgetFrameRate(s.handle(), &held), "VYOgetFrameRate");
        showHeld("frame rate", value, shortNumber(held));
    } else if (setting == "modulation-frequency") {
        if (!net) throw ArgumentError("the USB camera's modulation frequency is not set through this command");
        const uint32_t hz = parseU32(value, "modulation frequency");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetModulationFrequency(s.handle(), hz), "VYOsetModulationFrequency");
        uint32_t held = 0;
        check(s.api(), s.api().VYOgetModulationFrequency(s.handle(), &held), "VYOgetModulationFrequency");
        showHeld("modulation frequency", value, std::to_string(held) + " Hz");
    } else if (setting == "global-offset") {
        const double g = parseDouble(value, "global offset");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetGlobalOffset(s.handle(), asFloat(g)), "VYOsetGlobalOffset");
        float held = 0;
        check(s.api(), s.api().VYOgetGlobalOffset(s.handle(), &held), "VYOgetGlobalOffset");
        showHeld("global offset", value, shortNumber(held) + (net ? "" : " mm"));
    } else {
        throw ArgumentError("unknown setting '" + setting + "'");
    }
}

void runSaveConfig(const ConnectionOptions& o) {
    Session s(o, changing);
    check(s.api(), s.api().VYOwriteCurrentConfigToNvm(s.handle()), "VYOwriteCurrentConfigToNvm");
    std::printf("configuration saved in the camera\n");
}

void runRestoreDefaults(const ConnectionOptions& o) {
    // Decided from the options alone, so a USB choice is refused before any camera is opened.
    if (libraryFor(o, false) != LibraryKind::net) throw ArgumentError("restore-defaults needs an Ethernet camera");
    Session s(o, changing);
    check(s.api(), s.api().VYOrestoreDefaultConfig(s.handle()), "VYOrestoreDefaultConfig");
    std::printf("factory settings restored\n");
}

} // namespace vyo::tool
