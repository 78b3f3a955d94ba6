// The viewer's REST API: statistics, the camera's settings, saving the
// newest frame, recording, and a recording's playback controls.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"
#include "view.h"
#include "view_json.h"
#include "view_server.h"
#include "view_state.h"

namespace vyo::tool {

class Playback;

// The API of one viewer: runs on the server's worker thread.
class ViewApi {
public:
    // session: null for frames from DDS, which have no camera to set.
    ViewApi(Session* session, VyoApi& api, ViewState& state, const ViewOptions& options);

    std::string infoJson;
    std::string readOnlyReason = "this viewer reads the frames from DDS: settings need the camera's own host";
    Playback* playback = nullptr; // --play: the recording's controls

    HttpResponse handle(const HttpRequest& req);

    // Ends a recording still running (Ctrl-C): the file is complete.
    void stopRecording();

private:
    static std::string error(const std::string& message);
    static HttpResponse ok(std::string body);
    static HttpResponse wrongMethod(const char* allowed);

    static JsonValue body(const HttpRequest& req);

    static void onlyKeys(const JsonValue& v, std::initializer_list<std::string_view> keys);

    static double number(const JsonValue& v, const char* what);

    static int64_t integer(const JsonValue& v, const char* what, int64_t low, int64_t high);

    // A value the library refuses is the request's fault (400), with the
    // library's reason; anything else is the camera's (502).
    void checkCall(VYO_Status st, const char* call);

    std::string stats();

    std::string settings();

    std::string changeSettings(const JsonValue& v);

    std::shared_ptr<const std::vector<uint8_t>> latestFrame();

    std::optional<std::string> optionalName(const JsonValue& v);

    std::string save(const JsonValue& v);

    std::string record(const JsonValue& v);

    Session* s_;
    VyoApi& api_;
    ViewState& state_;
    std::filesystem::path out_;
};

} // namespace vyo::tool
