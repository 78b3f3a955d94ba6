// The viewer's HTTP and WebSocket server: serves the page, answers the API
// on a worker thread of its own (library calls may block for seconds; the
// frames to the other clients go on meanwhile), and sends every WebSocket
// client the newest frame only.
//
// Safety: /api/ and /ws need the session's token (header X-Vyo-Token, or
// ?token= on the WebSocket URL, since browsers cannot set headers there);
// an Origin header must name the host the request was sent to; when bound to
// a loopback address the Host must be a loopback name, so a page of another
// site that rebinds its name to 127.0.0.1 gets nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyo::tool {

struct HttpRequest {
    std::string method; // "GET", "POST", ...
    std::string path;   // without the query
    std::string body;
};

struct HttpResponse {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
};

struct StaticAsset {
    std::string path;        // "/", "/viewer.js"
    std::string contentType; // "text/html; charset=utf-8"
    std::string_view body;   // lives as long as the server
};

struct ViewServerOptions {
    std::string bind = "127.0.0.1";
    uint16_t port = 8080; // 0: any free port
    std::string token;
    std::size_t maxClients = 16;          // WebSocket clients at once
    std::size_t maxBodyBytes = 64 * 1024; // API request bodies
};

struct ViewServerStats {
    uint64_t clients = 0;       // WebSocket clients now
    uint64_t framesOffered = 0; // frames handed to publish()
    uint64_t framesSent = 0;    // messages written, all clients
    uint64_t framesDropped = 0; // frames a viewer missed, each viewer counted: replaced by a newer one first
};

class ViewServer {
public:
    // Runs on the server's worker thread, one request at a time.
    using ApiHandler = std::function<HttpResponse(const HttpRequest&)>;

    // Binds and listens (throws ToolError); serves once start() is called.
    ViewServer(const ViewServerOptions& options, std::vector<StaticAsset> assets, ApiHandler api);
    ~ViewServer(); // stops
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    uint16_t port() const;
    void start();
    // Closes every connection and joins the server's threads; API calls in
    // progress finish first.
    void stop();

    // Any thread; never blocks on a client. The frame replaces the one each
    // busy client has not yet started to receive.
    void publish(std::shared_ptr<const std::vector<uint8_t>> frame);
    ViewServerStats stats() const;

    struct Impl; // the connections of view_server.cpp reach it

private:
    std::unique_ptr<Impl> impl_;
};

// Whether a Host header is a name of this machine's loopback interface.
bool isLoopbackHost(std::string_view host);
// A numeric IPv4 or IPv6 address, which is what the server binds to (no names).
bool isIpAddress(const std::string& text);
// The Origin a browser sends for a page loaded from `host`.
bool originMatchesHost(std::string_view origin, std::string_view host);

} // namespace vyo::tool
