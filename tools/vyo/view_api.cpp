/*
 * Answers the JSON requests of the viewer's page: statistics, camera settings, saving a frame,
 * recording and playback. handle picks the endpoint and the method; the member functions behind it
 * return JSON text or throw ApiError, which handle turns into an error response with that status.
 * The newest frame, the counters and the running recorder are shared through state_ and touched
 * under its mutex, while slow work such as writing files is done on a copied or swapped-out
 * pointer after the lock is released. Without a session the settings are read-only.
 */
#include "view_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "image_output.h"
#include "library_registers.h"
#include "stream_counters.h"
#include "tool_support.h"
#include "view_frames.h"
#include "view_playback.h"
#include "view_recorder.h"

namespace vyo::tool {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Any entry of that name, a dangling link too: writing through a link could
// leave the output directory.
bool taken(const fs::path& p) {
    std::error_code ec;
    // Only a definite "not found" counts as free. If the entry cannot be examined, the type is
    // another one and the name is treated as taken.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A name the page gives for a saved frame or a recording: one plain file
// name inside --out, never a path, never hidden, never a device name.
std::string checkFileName(const std::string& name) {
    // With no separator among the allowed characters and no leading dot, a name such as "../x" or
    // ".." cannot leave the directory it is joined to. The ranges are spelled out because isalnum
    // depends on the locale.
    const bool plain = !name.empty() && name.size() <= 64 && name.front() != '.' && name.front() != '-' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '_' || c == '-';
                       });
    if (!plain) {
        throw ApiError(400, "a name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit");
    }
    // Device names hold whatever the extension or case: "con.vyo" has the stem "CON" and is
    // refused, while "console" passes.
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static const char* const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* d : devices) {
        if (stem == d) throw ApiError(400, "'" + name + "' is a device name on some systems");
    }
    return name;
}

} // namespace

// session is null when there is no camera to control. settings then answers readOnly,
// changeSettings refuses with 409, and stats gives null for the library's counters.
ViewApi::ViewApi(Session* session, VyoApi& api, ViewState& state, const ViewOptions& options)
    : s_(session), api_(api), state_(state), out_(options.out) {}

// Only ApiError becomes a response here; any other exception goes on to the caller. For that
// reason save wraps the errors of its file writers.
HttpResponse ViewApi::handle(const HttpRequest& req) {
    try {
        const bool get = req.method == "GET", post = req.method == "POST";
        if (req.path == "/api/info") return get ? ok(infoJson) : wrongMethod("GET");
        if (req.path == "/api/stats") return get ? ok(stats()) : wrongMethod("GET");
        if (req.path == "/api/settings") {
            if (get) return ok(settings());
            return post ? ok(changeSettings(body(req))) : wrongMethod("GET or POST");
        }
        if (req.path == "/api/save") return post ? ok(save(body(req))) : wrongMethod("POST");
        if (req.path == "/api/record") return post ? ok(record(body(req))) : wrongMethod("POST");
        // Without a recording being played the path falls through to the 404 below, as if the
        // endpoint did not exist.
        if (req.path == "/api/playback" && playback != nullptr) {
            if (get) return ok(playback->json());
            return post ? ok(playback->control(body(req))) : wrongMethod("GET or POST");
        }
        return {404, "application/json", error("no such endpoint: " + req.path)};
    } catch (const ApiError& e) {
        return {e.status, "application/json", error(e.what())};
    }
}

// Ends a recording without a request from the page, and does nothing when none is running. The
// swap leaves the shared pointer empty, so of two callers that both want to stop, just one gets
// the recorder and finishes it.
void ViewApi::stopRecording() {
    std::shared_ptr<Recorder> r;
    {
        std::lock_guard lock(state_.mutex);
        r.swap(state_.recorder);
    }
    if (r) {
        // Outside the lock, so that finishing the file does not hold up the threads that need
        // state_.
        r->finish();
        std::fprintf(stderr, "vyo: recording stopped: %s\n", r->json().c_str());
    }
}

std::string ViewApi::error(const std::string& message) { return JsonObject().add("error", message).str(); }

HttpResponse ViewApi::ok(std::string body) { return {200, "application/json", std::move(body)}; }

HttpResponse ViewApi::wrongMethod(const char* allowed) {
    return {405, "application/json", error(std::string("this endpoint takes ") + allowed)};
}

// Gives the request body as a JSON object. Arrays and bare values are refused here, so the callers
// can look up members without checking the kind again.
JsonValue ViewApi::body(const HttpRequest& req) {
    std::string why;
    auto v = parseJson(req.body, &why);
    if (!v) throw ApiError(400, "malformed JSON: " + why);
    if (v->kind != JsonValue::Kind::object) throw ApiError(400, "the request body must be a JSON object");
    return std::move(*v);
}

// A misspelt member is answered with 400 instead of being passed over, so the page does not
// believe that a setting was applied.
void ViewApi::onlyKeys(const JsonValue& v, std::initializer_list<std::string_view> keys) {
    for (const auto& [k, _] : v.members) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) throw ApiError(400, "unknown member '" + k + "'");
    }
}

double ViewApi::number(const JsonValue& v, const char* what) {
    if (v.kind != JsonValue::Kind::number) throw ApiError(400, std::string(what) + " must be a number");
    return v.number;
}

int64_t ViewApi::integer(const JsonValue& v, const char* what, int64_t low, int64_t high) {
    const double n = number(v, what);
    // 3.0 is accepted, 2.5 is not. NaN is unequal to itself and infinity is above high, so both
    // are refused. The range is tested before the cast, which would be undefined for a value
    // outside int64_t.
    if (n != std::floor(n) || n < static_cast<double>(low) || n > static_cast<double>(high)) {
        throw ApiError(400, std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high));
    }
    return static_cast<int64_t>(n);
}

// The web counterpart of check(): the event is taken even on success, so that it cannot be
// attached to a later failure.
void ViewApi::checkCall(VYO_Status st, const char* call) {
    const std::string reason = takeCallEvent(call);
    if (st == VYO_StatusOk) return;
    // A value or feature the library refuses is the request's fault (400); any other failure lies
    // behind this server, with the camera or the library (502).
    const bool refused = st == VYO_StatusInvalidParameter || st == VYO_StatusNotSupported;
    throw ApiError(refused ? 400 : 502,
                   std::string(call) + " failed: " + api_.statusText(st) + (reason.empty() ? "" : " (" + reason + ")"));
}

std::string ViewApi::stats() {
    JsonObject o;
    {
        // Held over the whole block, so the counters, the error text and the recorder belong to
        // the same moment, and the recorder cannot be swapped out between the test and the call on
        // it.
        std::lock_guard lock(state_.mutex);
        o.add("received", state_.stats.received)
            .add("missed", state_.stats.missed)
            .add("lastCounter", state_.stats.last)
            .add("framesPerSecond", framesPerSecond(state_.recent));
        if (!state_.error.empty()) o.add("error", state_.error);
        if (state_.recorder) o.addRaw("recording", state_.recorder->json());
        else o.addNull("recording");
    }
    const ViewServerStats srv = state_.server.stats();
    o.add("viewers", srv.clients).add("framesSent", srv.framesSent).add("framesDropped", srv.framesDropped);
    if (playback != nullptr) o.addRaw("playback", playback->json());
    // The library's own counters (read after the tool's: each frame the
    // tool counted was delivered first); null where the library refuses.
    VYO_StreamStatistics st;
    // The session is tested first, because in read-only use there is no handle to ask with.
    if (s_ != nullptr && readStreamStatistics(api_, s_->handle(), st)) {
        JsonObject lib;
        for (const auto& [name, value] : streamCounterFields(st)) lib.add(name, value);
        o.addRaw("library", lib.str());
    } else {
        o.addNull("library");
    }
    return o.str();
}

// Reads each setting from the camera anew; nothing is cached. changeSettings returns this as its
// answer too.
std::string ViewApi::settings() {
    if (s_ == nullptr) return JsonObject().add("readOnly", true).str();
    JsonObject o, errors;
    bool anyError = false;
    // A setting that cannot be read becomes null, and the status text goes under the same key in
    // "errors". One failure thus leaves the other settings readable.
    auto failed = [&](const char* key, VYO_Status st) {
        o.addNull(key);
        errors.add(key, api_.statusText(st));
        anyError = true;
    };
    uint32_t it = 0;
    VYO_Status st = api_.VYOgetIntegrationTime(s_->handle(), &it);
    if (st == VYO_StatusOk) o.add("integrationTime", it);
    else failed("integrationTime", st);
    float fr = 0;
    st = api_.VYOgetFrameRate(s_->handle(), &fr);
    if (st == VYO_StatusOk) o.add("frameRate", static_cast<double>(fr));
    else failed("frameRate", st);
    VYO_FrameMode mode = 0;
    st = api_.VYOgetFrameMode(s_->handle(), &mode);
    if (st == VYO_StatusOk) o.add("frameMode", mode);
    else failed("frameMode", st);
    if (api_.kind() == LibraryKind::usb) {
        // count says how many registers the value has room for. It is passed by pointer, so the
        // call may change it.
        uint32_t on = 0, window = 0, count = 1;
        st = api_.VYOreadRegister(s_->handle(), usbFilterEnabledRegister, &on, &count);
        if (st == VYO_StatusOk) o.add("filter", on != 0);
        else failed("filter", st);
        // Set again, because the read before it may have left another count there.
        count = 1;
        st = api_.VYOreadRegister(s_->handle(), usbFilterWindowRegister, &window, &count);
        if (st == VYO_StatusOk) o.add("filterWindow", window);
        else failed("filterWindow", st);
    }
    if (anyError) o.addRaw("errors", errors.str());
    return o.str();
}

// Works in two passes: first each member is checked and converted, then the values present are
// applied one after the other. A wrong type in the last member is therefore found before the first
// setting reaches the camera.
std::string ViewApi::changeSettings(const JsonValue& v) {
    if (s_ == nullptr) throw ApiError(409, readOnlyReason);
    const bool net = api_.kind() == LibraryKind::net;
    onlyKeys(v, {"integrationTime", "frameRate", "frameMode", "filter", "filterWindow"});
    if (v.members.empty()) throw ApiError(400, "no setting given");
    // The JSON types are checked here, before anything is applied; which
    // values the camera holds the library says when it refuses one.
    std::optional<int64_t> mode, it, window;
    std::optional<double> rate;
    std::optional<bool> filter;
    // The bounds are those of the type the value is cast to later, so the cast keeps the number;
    // they are not the camera's own limits.
    if (const JsonValue* m = v.find("frameMode")) mode = integer(*m, "frameMode", INT32_MIN, INT32_MAX);
    if (const JsonValue* m = v.find("integrationTime")) it = integer(*m, "integrationTime", 0, UINT32_MAX);
    if (const JsonValue* m = v.find("frameRate")) rate = number(*m, "frameRate");
    if (const JsonValue* m = v.find("filter")) {
        if (net) throw ApiError(400, "the distance filter is a setting of the USB camera");
        if (m->kind != JsonValue::Kind::boolean) throw ApiError(400, "filter must be true or false");
        filter = m->boolean;
    }
    if (const JsonValue* m = v.find("filterWindow")) {
        if (net) throw ApiError(400, "the distance filter is a setting of the USB camera");
        window = integer(*m, "filterWindow", 3, 7);
        // integer has let 3 to 7 through; dropping the even ones leaves 3, 5 and 7.
        if (*window % 2 == 0) throw ApiError(400, "filterWindow must be 3, 5 or 7");
    }
    // A refused request changes nothing: when a call is refused, those
    // applied before it are set back to what the camera held.
    const VYO_Handle h = s_->handle();
    // Steps that put back the old frame rate, frame mode and integration time, in the order in
    // which the new ones were applied.
    std::vector<std::function<void()>> undo;
    // The setter has already run when this is entered, since its status is an argument. On a
    // refusal the steps run newest first, and the error then goes on to handle.
    auto apply = [&](VYO_Status st, const char* call, std::function<void()> back) {
        try {
            checkCall(st, call);
        } catch (...) {
            for (auto u = undo.rbegin(); u != undo.rend(); ++u) (*u)();
            throw;
        }
        // An empty function is not kept: calling it during the way back would throw.
        if (back) undo.push_back(std::move(back));
    };
    if (rate) {
        float before = 0;
        // Read before the setter replaces it. If the old value cannot be read there is nothing to
        // go back to, and an empty function is passed instead.
        const bool held = api_.VYOgetFrameRate(h, &before) == VYO_StatusOk;
        apply(api_.VYOsetFrameRate(h, asFloat(*rate)), "VYOsetFrameRate",
              held ? std::function<void()>([this, h, before] { api_.VYOsetFrameRate(h, before); }) : nullptr);
    }
    if (mode) {
        VYO_FrameMode before = 0;
        const bool held = api_.VYOgetFrameMode(h, &before) == VYO_StatusOk;
        apply(api_.VYOsetFrameMode(h, static_cast<VYO_FrameMode>(*mode)), "VYOsetFrameMode",
              held ? std::function<void()>([this, h, before] { api_.VYOsetFrameMode(h, before); }) : nullptr);
    }
    if (it) {
        uint32_t before = 0;
        const bool held = api_.VYOgetIntegrationTime(h, &before) == VYO_StatusOk;
        apply(api_.VYOsetIntegrationTime(h, static_cast<uint32_t>(*it)), "VYOsetIntegrationTime",
              held ? std::function<void()>([this, h, before] { api_.VYOsetIntegrationTime(h, before); }) : nullptr);
    }
    if (window) {
        uint32_t w = static_cast<uint32_t>(*window);
        apply(api_.VYOwriteRegister(h, usbFilterWindowRegister, &w, nullptr), "VYOwriteRegister(486)", nullptr);
    }
    if (filter) {
        uint32_t on = *filter ? 1 : 0;
        apply(api_.VYOwriteRegister(h, usbFilterEnabledRegister, &on, nullptr), "VYOwriteRegister(480)", nullptr);
    }
    // Read back from the camera, so the page shows what is in force and not merely what it asked
    // for.
    return settings();
}

// Copies the pointer under the lock, not the bytes. The caller's share keeps this frame alive and
// unchanged while newer ones take its place in state_. Null until the first frame arrives.
std::shared_ptr<const Bytes> ViewApi::latestFrame() {
    std::lock_guard lock(state_.mutex);
    return state_.latest;
}

std::optional<std::string> ViewApi::optionalName(const JsonValue& v) {
    const JsonValue* n = v.find("name");
    // A null name means the same as none: the caller then makes one up.
    if (n == nullptr || n->kind == JsonValue::Kind::null) return std::nullopt;
    if (n->kind != JsonValue::Kind::string) throw ApiError(400, "name must be a string");
    return checkFileName(n->text);
}

// Writes the newest frame as up to three files, one each for distance, amplitude and points,
// depending on its channels. Request, frame and names are all checked before the first file is
// opened.
std::string ViewApi::save(const JsonValue& v) {
    onlyKeys(v, {"name"});
    const std::optional<std::string> given = optionalName(v);
    const auto bytes = latestFrame();
    if (!bytes) throw ApiError(409, "no frame has arrived yet");
    const std::optional<FrameMessage> frame = decodeFrameMessage(*bytes);
    if (!frame) throw ApiError(500, "the newest frame cannot be read back");

    std::optional<ChannelView> distance = frame->channel(VYO_ChannelIdDistance);
    const auto amplitude = frame->channel(VYO_ChannelIdAmplitude);
    const auto x = frame->channel(VYO_ChannelIdX), y = frame->channel(VYO_ChannelIdY),
               z = frame->channel(VYO_ChannelIdZ);
    // The loop below and the point cloud use one index for the three channels, so their format and
    // size have to agree; otherwise the coordinates are left out altogether.
    const bool xyz = x && y && z && x->dataFormat == y->dataFormat && x->dataFormat == z->dataFormat &&
                     x->xRes == y->xRes && x->xRes == z->xRes && x->yRes == y->yRes && x->yRes == z->yRes;
    // Declared out here because distance may point into it until the PNG is written.
    std::vector<float> radial;
    if (!distance && xyz) {
        // Frames of coordinates only: the distance is the length of (X, Y, Z).
        const auto xs = channelValues(*x), ys = channelValues(*y), zs = channelValues(*z);
        radial.resize(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            // The point (0.3, 0.4, 1.2) gives the square root of 1.69, a distance of 1.3 m.
            radial[i] = static_cast<float>(std::sqrt(xs[i] * xs[i] + ys[i] * ys[i] + zs[i] * zs[i]));
        }
        distance = ChannelView{radial.data(), VYO_DataFormatFloat32, VYO_UnitMeter, x->xRes, x->yRes};
    }
    if (!distance && !amplitude && !xyz) throw ApiError(409, "the frame has no distance, amplitude or X/Y/Z channels");

    std::error_code ec;
    fs::create_directories(out_, ec);
    if (ec) throw ApiError(500, "cannot create " + out_.string() + ": " + ec.message());
    std::string prefix;
    // The one place that decides which files a prefix stands for. The check for existing files and
    // the writing loop both use it, so they cannot disagree. It has to be called after distance is
    // settled above.
    auto targets = [&](const std::string& p) {
        std::vector<std::pair<fs::path, std::string>> t;
        if (distance) t.push_back({out_ / (p + "-distance.png"), "distance"});
        if (amplitude) t.push_back({out_ / (p + "-amplitude.png"), "amplitude"});
        if (xyz) t.push_back({out_ / (p + "-points.ply"), "points"});
        return t;
    };
    auto exists = [&](const std::string& p) {
        const auto t = targets(p);
        // One existing file is enough to rule out the prefix, so the files of one frame share a
        // name and are not mixed with older ones.
        return std::any_of(t.begin(), t.end(), [](const auto& e) { return taken(e.first); });
    };
    if (given) {
        prefix = *given;
        // A name the user chose is refused when it is in use, not altered; only the automatic
        // names below move on to the next number.
        if (exists(prefix)) throw ApiError(409, "files named " + prefix + "-... exist in the output directory");
    } else {
        prefix = "frame-" + std::to_string(frame->frameCounter);
        // For frame 120 the names tried are frame-120, frame-120-2, frame-120-3 and so on.
        // Counters can repeat, and the same frame can be saved twice.
        for (int n = 2; exists(prefix); ++n)
            prefix = "frame-" + std::to_string(frame->frameCounter) + "-" + std::to_string(n);
    }
    std::string files = "[";
    for (const auto& [path, kind] : targets(prefix)) {
        try {
            if (kind == "distance") writeDistancePng(path.string(), *distance);
            else if (kind == "amplitude") writeAmplitudePng(path.string(), *amplitude);
            else writePointCloudPly(path.string(), *x, *y, *z, amplitude ? &*amplitude : nullptr);
        } catch (const std::exception& e) {
            // Passed on as ApiError, the one type that handle answers.
            throw ApiError(500, e.what());
        }
        // The text starts as "[", so a length above 1 means that a name is there already and a
        // comma is due. Only the file name is listed; the directory has its own member.
        files += (files.size() > 1 ? "," : "") + jsonQuote(path.filename().string());
    }
    files += "]";
    std::fprintf(stderr, "vyo: saved frame %u as %s-* in %s\n", frame->frameCounter, prefix.c_str(),
                 out_.string().c_str());
    return JsonObject()
        .add("frameCounter", frame->frameCounter)
        .addRaw("files", files)
        .add("directory", out_.string())
        .str();
}

// Starts or stops the one recording that can run. Both take the recorder from or put it into
// state_.recorder under the lock.
std::string ViewApi::record(const JsonValue& v) {
    onlyKeys(v, {"action", "name"});
    const JsonValue* action = v.find("action");
    if (action == nullptr || action->kind != JsonValue::Kind::string ||
        (action->text != "start" && action->text != "stop")) {
        throw ApiError(400, "action must be \"start\" or \"stop\"");
    }
    if (action->text == "stop") {
        if (v.find("name") != nullptr) throw ApiError(400, "stop takes no name");
        std::shared_ptr<Recorder> r;
        {
            std::lock_guard lock(state_.mutex);
            // Once swapped out, the recorder can no longer be found through state_, and a second
            // stop gets the 409 below.
            r.swap(state_.recorder);
        }
        if (!r) throw ApiError(409, "no recording is running");
        // Called without the lock, as in stopRecording. The summary is read afterwards, so that it
        // describes the finished file.
        const bool written = r->finish();
        const std::string summary = r->json();
        std::fprintf(stderr, "vyo: recording stopped: %s\n", summary.c_str());
        // The recording is over in this case too; the error only reports that the file is not
        // complete.
        if (!written) throw ApiError(500, "the recording could not be written completely: " + summary);
        return JsonObject().addRaw("stopped", summary).str();
    }
    std::optional<std::string> name = optionalName(v);
    {
        std::lock_guard lock(state_.mutex);
        if (state_.recorder) throw ApiError(409, "a recording is running already");
    }
    std::error_code ec;
    fs::create_directories(out_, ec);
    if (ec) throw ApiError(500, "cannot create " + out_.string() + ": " + ec.message());
    if (name) {
        // "run" becomes "run.vyo" and "run.vyo" stays as it is. The length is tested first,
        // because size() - 4 would wrap around for a shorter name.
        if (name->size() < 4 || name->compare(name->size() - 4, 4, ".vyo") != 0) *name += ".vyo";
        if (taken(out_ / *name)) throw ApiError(409, *name + " exists in the output directory");
    } else {
        // The name is still empty on the first pass, so recording-1.vyo is set before *name is
        // read; the number then rises until a free name is found.
        for (int n = 1; !name || taken(out_ / *name); ++n) name = "recording-" + std::to_string(n) + ".vyo";
    }
    // Built before the lock is taken, so that setting up the recorder does not hold up the threads
    // that share state_.
    auto r = std::make_shared<Recorder>(out_ / *name, *name);
    {
        std::lock_guard lock(state_.mutex);
        state_.recorder = r;
    }
    std::fprintf(stderr, "vyo: recording into %s\n", (out_ / *name).string().c_str());
    return JsonObject().addRaw("recording", r->json()).add("directory", out_.string()).str();
}

} // namespace vyo::tool
