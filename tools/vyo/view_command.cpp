#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "command_support.h"
#include "support/os_process.h"
#include "view.h"
#if defined(VYO_TOOL_HAVE_DDS)
#include "dds_commands.h"
#include "dds/ros_names.h"
#include "view_dds.h"
#endif
#include "view_api.h"
#include "view_assets.h"
#include "view_info.h"
#include "view_playback.h"
#include "view_server.h"
#include "view_state.h"

namespace vyo::tool {

namespace {

namespace fs = std::filesystem;

// Four random values of eight hexadecimal digits each make 32 characters. The zero padding keeps
// the length fixed, and part has room for the terminator.
std::string newToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

// The camera's frame callback reaches the viewer's state through this.
std::atomic<ViewState*> viewState{nullptr};

// Set on Ctrl-C (from a signal handler or a console thread).
std::atomic<bool> viewInterrupted{false};
void onViewInterrupt() { viewInterrupted.store(true); }

void VYO_CALL onViewFrame(VYO_Handle, VYO_Frame* frame) {
    ViewState* s = viewState.load();
    // Frames that arrive after the session opens but before runView publishes the state end here.
    if (s == nullptr || frame == nullptr) return;
    try {
        takeViewFrame(*s, *frame);
    } catch (const std::exception& e) { // nothing may unwind into the library's thread
        std::lock_guard lock(s->mutex);
        // The first error is kept, since later ones are often its consequences. It is not cleared
        // and appears in each later /api/stats reply.
        if (s->error.empty()) s->error = e.what();
    }
}

// Any-address binds are reached here as 127.0.0.1; IPv6 addresses go in brackets.
std::string viewerUrl(const ViewOptions& vo, const ViewServer& server, const std::string& token) {
    const std::string host = vo.bind == "0.0.0.0"                     ? std::string("127.0.0.1")
                             : vo.bind == "::"                        ? std::string("[::1]")
                             : vo.bind.find(':') != std::string::npos ? "[" + vo.bind + "]"
                                                                      : vo.bind;
    return "http://" + host + ":" + std::to_string(server.port()) + "/?token=" + token;
}

std::vector<StaticAsset> assets() {
    std::vector<StaticAsset> out;
    for (const ViewerAsset* a = viewerAssets; a->path != nullptr; ++a)
        out.push_back({a->path, a->contentType, a->body});
    return out;
}

void checkViewOptions(const ViewOptions& vo) {
    if (vo.port < 0 || vo.port > 65535) throw ArgumentError("--port must be 0 to 65535");
    if (!isIpAddress(vo.bind)) {
        throw ArgumentError("--bind: '" + vo.bind +
                            "' is not an IP address (127.0.0.1 or ::1 serve this computer only)");
    }
    std::error_code ec;
    fs::create_directories(vo.out, ec);
    if (ec || !fs::is_directory(vo.out)) throw ToolError("--out: cannot create the directory " + vo.out);
}

void warnWhenReachableFromOutside(const ViewOptions& vo) {
    if (isLoopbackHost(vo.bind)) return;
    std::fprintf(stderr,
                 "vyo: warning: --bind %s lets other computers reach this viewer, which can change the "
                 "camera's settings and write files into %s; only the token in the URL keeps them out. "
                 "An SSH tunnel to 127.0.0.1 is safer.\n",
                 vo.bind.c_str(), vo.out.c_str());
}

// Serves the page until Ctrl-C; `source` names what it shows.
void serveUntilInterrupted(ViewServer& server, const ViewOptions& vo, const std::string& source,
                           const std::string& url) {
    vyo::os::onInterrupt(onViewInterrupt);
    server.start();
    std::fprintf(stderr, "vyo: %s; saves and recordings go to %s\n", source.c_str(),
                 fs::absolute(vo.out).lexically_normal().string().c_str());
    std::printf("open %s in a browser (Ctrl-C stops)\n", url.c_str());
    std::fflush(stdout);
    while (!viewInterrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A camera, opened here, with its settings on the page.
void runCameraView(const ConnectionOptions& o, const ViewOptions& vo, ViewServer& server, const std::string& token,
                   ViewApi*& handler) {
    // Serialization (recording) is VyoNet's; a USB camera loads it beside VyoUsb.
    std::unique_ptr<VyoApi> netApi;
    if (libraryFor(o, false) == LibraryKind::usb) netApi = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
    OpenRequest req;
    req.frames = true;
    req.frameArrived = onViewFrame;
    Session session(o, req);
    ViewState state(session.api(), netApi ? *netApi : session.api(), server);
    ViewApi viewApi(&session, session.api(), state, vo);
    const std::string url = viewerUrl(vo, server, token);
    viewApi.infoJson = cameraInfoJson(session, url);
    handler = &viewApi;
    viewState.store(&state);
    serveUntilInterrupted(server, vo, "viewing " + session.description(), url);
    // API calls in progress finish, then the camera stops calling back,
    // then the recording is closed complete.
    server.stop();
    session.close();
    viewState.store(nullptr);
    viewApi.stopRecording();
    std::fprintf(stderr, "vyo: viewer stopped\n");
}

// --play: a recording's frames, read-only, with the page's playback controls.
void runPlayView(const ViewOptions& vo, VyoApi& net, LoadedRecording recording, ViewServer& server,
                 const std::string& token, ViewApi*& handler) {
    ViewState state(net, net, server);
    ViewApi viewApi(nullptr, net, state, vo);
    viewApi.readOnlyReason = "this viewer plays a recording: there is no camera to set";
    const std::string url = viewerUrl(vo, server, token);
    const std::size_t frames = recording.frames.size(), skipped = recording.skipped;
    viewApi.infoJson = recordingInfoJson(net, "recording " + vo.play, recording, url);
    // Both set before the server's threads can read them.
    auto playback = std::make_unique<Playback>(std::move(recording), net, state);
    viewApi.playback = playback.get();
    handler = &viewApi;
    serveUntilInterrupted(server, vo,
                          "playing " + count(frames, "frame") + " of " + vo.play +
                              (skipped != 0 ? " (" + count(skipped, "damaged frame") + " skipped)" : ""),
                          url);
    server.stop(); // no request uses the playback after this
    viewApi.playback = nullptr;
    playback.reset(); // no frame is shown after this
    viewApi.stopRecording();
    std::fprintf(stderr, "vyo: viewer stopped\n");
}

#if defined(VYO_TOOL_HAVE_DDS)
// --dds: the frames of a published camera, read-only; VyoNet serializes
// what the page records.
void runDdsView(const ConnectionOptions& o, const ViewOptions& vo, ViewServer& server, const std::string& token,
                ViewApi*& handler) {
    VyoApi net(LibraryKind::net, o.netLibrary);
    ViewState state(net, net, server);
    ViewApi viewApi(nullptr, net, state, vo);
    const std::string url = viewerUrl(vo, server, token);
    DdsOptions d;
    d.domain = vo.domain;
    auto source = std::make_unique<DdsFrameSource>(vo.dds, ddsDomainOf(d), [&state](const VYO_Frame& f) {
        try {
            takeViewFrame(state, f);
        } catch (const std::exception& e) {
            std::lock_guard lock(state.mutex);
            if (state.error.empty()) state.error = e.what();
        }
    });
    viewApi.infoJson = ddsInfoJson(source->description(), url);
    handler = &viewApi;
    serveUntilInterrupted(server, vo, "viewing " + source->description(), url);
    server.stop();
    source.reset(); // no frame arrives after this
    viewApi.stopRecording();
    std::fprintf(stderr, "vyo: viewer stopped\n");
}
#endif

} // namespace

void runView(const ConnectionOptions& o, const ViewOptions& vo) {
    checkViewOptions(vo);
    // A recording is read before anything listens: a file that cannot be played fails first.
    std::unique_ptr<VyoApi> playNet;
    std::optional<LoadedRecording> recording;
    if (!vo.play.empty()) {
        checkConnectionOptions(o, OptionUse::recording, false);
        playNet = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
        recording = loadRecording(vo.play, *playNet);
    }

    ViewServerOptions so;
    so.bind = vo.bind;
    so.port = static_cast<uint16_t>(vo.port);
    so.token = newToken();
    ViewApi* api = nullptr; // set before the server starts
    ViewServer server(so, assets(), [&api](const HttpRequest& r) { return api->handle(r); });
    // Listening already: a busy port fails before any camera is opened.
    warnWhenReachableFromOutside(vo);

    if (recording) return runPlayView(vo, *playNet, std::move(*recording), server, so.token, api);
#if defined(VYO_TOOL_HAVE_DDS)
    if (!vo.dds.empty()) return runDdsView(o, vo, server, so.token, api);
#endif
    runCameraView(o, vo, server, so.token, api);
}

} // namespace vyo::tool
