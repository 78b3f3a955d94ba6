/*
 * Runs an HTTP and WebSocket server on two threads. The io thread runs the handlers that touch the
 * sockets and the set of clients, one at a time, so these need no lock; API calls go to the worker
 * thread, which posts their answers back. A connection starts as an HttpConnection that reads,
 * answers and reads again, until an upgrade moves its socket to a WsClient. publish() stores the
 * newest frame under a mutex and queues handOver(), which offers it to each client. stop() ends
 * the worker first, then the io thread, and closes the sockets itself.
 */
#include "view_server.h"

#include <utility> // before Asio, whose 1.74 headers use std::exchange unannounced

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tool_support.h"

namespace vyo::tool {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The host part of a Host header: "[::1]:8080" -> "[::1]", "a:1" -> "a".
std::string_view hostName(std::string_view host) {
    // An IPv6 address has colons of its own, so here the bracket ends the name and not the first
    // colon.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

bool sameToken(std::string_view a, std::string_view b) {
    // In constant time, so the token cannot be guessed a character at a time.
    if (a.size() != b.size() || a.empty()) return false;
    // Collects the differing bits of all character pairs, so the loop runs to its end wherever the
    // first difference lies. Two empty strings never get here: an empty token matches nothing.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Takes the first pair whose key matches: in "/ws?a=1&token=xy" the pair "a=1" is passed over and
// "token" gives "xy". The value is returned as it stands, without percent-decoding; a missing key
// and an empty value both give an empty string.
std::string queryValue(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // For the last pair amp is npos, and substr then takes all that is left.
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

// Text that is no address gives false rather than an exception, since it may come straight from a
// request.
bool isLoopbackAddress(const std::string& address) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

} // namespace

bool isIpAddress(const std::string& text) {
    boost::system::error_code ec;
    asio::ip::make_address(text, ec);
    return !ec;
}

bool isLoopbackHost(std::string_view host) {
    const std::string name = lower(hostName(host));
    if (name == "localhost" || name == "[::1]") return true;
    return isLoopbackAddress(name);
}

bool originMatchesHost(std::string_view origin, std::string_view host) {
    return !host.empty() && lower(origin) == "http://" + lower(host);
}

struct ViewServer::Impl {
    ViewServerOptions options;
    std::vector<StaticAsset> assets;
    ApiHandler api;
    bool loopbackOnly = false;

    // One thread at a time runs this context; that is what lets WsClient do without locks.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::thread_pool worker{1};
    std::thread ioThread;
    bool started = false;

    // Set once and never cleared, so a server that was stopped cannot be started again.
    std::atomic<bool> stopped{false};

    // publish() -> io thread: the newest frame and whether a hand-over is queued.
    std::mutex latestMutex;
    // Stays set after a hand-over, so that a client connecting later has a frame to show at once.
    // Guarded by latestMutex, like the flag below.
    std::shared_ptr<const Bytes> latest;
    bool handOverQueued = false;

    struct WsClient;
    std::set<std::shared_ptr<WsClient>> clients; // io thread only
    // Lets stop() close HTTP connections through the set below, though their type is defined only
    // further down.
    struct Closable {
        virtual void close() = 0;
    };
    // HTTP connections; the last owner of one may be the worker thread.
    std::mutex connectionsMutex;
    // Plain pointers, which keep nothing alive: each connection enters itself when constructed and
    // leaves in forget(), at the latest from its destructor.
    std::set<Closable*> connections;
    std::atomic<uint64_t> clientCount{0}, offered{0}, sent{0}, dropped{0};

    void accept();
    void handOver();
    http::response<http::string_body> reply(const http::request<http::string_body>& req, unsigned status,
                                            std::string contentType, std::string body) const;
    // Empty when the request may go on; otherwise the reason it may not.
    std::optional<std::pair<unsigned, std::string>> refuse(const http::request<http::string_body>& req,
                                                           bool needsToken) const;
};

// One WebSocket client: at most one message being written and one waiting;
// a newer frame replaces the waiting one, so a stalled browser holds at most
// three frames (with the last one offered) and never slows anything else.
struct ViewServer::Impl::WsClient : std::enable_shared_from_this<WsClient> {
    WsClient(Impl* server, tcp::socket socket) : impl(server), ws(std::move(socket)) {}

    // Takes the request HttpConnection has already read from the socket, so the handshake must be
    // given it rather than read it again.
    void start(http::request<http::string_body> req) {
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(4096); // the page sends nothing but control frames
        ws.binary(true);
        // The handler's self is what owns the client until it enters the set; when the handshake
        // fails, the client is destroyed with the handler.
        ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->impl->clients.insert(self);
            self->impl->clientCount.store(self->impl->clients.size());
            self->read();
            std::lock_guard lock(self->impl->latestMutex);
            if (self->impl->latest) self->offer(self->impl->latest);
        });
    }

    // Keeps a read pending at all times. Beast answers pings and close frames only while a read is
    // in progress, and its error is how a departed browser is noticed when no frame is being sent.
    // Whatever arrives is thrown away.
    void read() {
        ws.async_read(incoming, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->drop();
            self->incoming.consume(self->incoming.size());
            self->read();
        });
    }

    // With frames 1, 2 and 3 offered during a slow write, 1 is being written, 2 waits, then 3
    // takes the place of 2 and dropped rises by one. When 1 is done, 3 goes out.
    void offer(std::shared_ptr<const Bytes> frame) {
        // The frame a new client was given on connecting may come round
        // again in the hand-over that was already queued.
        if (closed || frame == lastOffered) return;
        lastOffered = frame;
        // A set pointer means a write is under way, and a WebSocket stream allows only one at a
        // time.
        if (writing) {
            if (waiting) impl->dropped.fetch_add(1);
            waiting = std::move(frame);
            return;
        }
        write(std::move(frame));
    }

    void write(std::shared_ptr<const Bytes> frame) {
        // asio::buffer does not own the bytes, so this member has to hold the frame until the
        // write completes.
        writing = std::move(frame);
        ws.async_write(asio::buffer(*writing), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->drop();
            self->impl->sent.fetch_add(1);
            self->writing.reset();
            // The move leaves waiting empty, so the same frame is not sent twice.
            if (self->waiting) self->write(std::move(self->waiting));
        });
    }

    // The pending read and write can both fail for one lost connection; the second call finds
    // closed set and returns. The calling handler's self keeps the object alive after it has left
    // the set.
    void drop() {
        if (closed) return;
        closed = true;
        impl->clients.erase(shared_from_this());
        impl->clientCount.store(impl->clients.size());
    }

    // Ends the socket without a WebSocket close handshake, which would need the io thread to be
    // running. It leaves the client in the set, because stop() calls it while iterating over that
    // set.
    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
    }

    Impl* impl; // outlives every client: they go when its io context does
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer incoming;
    std::shared_ptr<const Bytes> writing, waiting, lastOffered;
    bool closed = false;
};

namespace {

// One HTTP connection: requests one after the other (keep-alive); an upgrade
// to /ws hands the socket to a WsClient.
struct HttpConnection : ViewServer::Impl::Closable, std::enable_shared_from_this<HttpConnection> {
    using Impl = ViewServer::Impl;
    HttpConnection(Impl* server, tcp::socket socket) : impl(server), stream(std::move(socket)) {
        std::lock_guard lock(impl->connectionsMutex);
        impl->connections.insert(this);
    }
    ~HttpConnection() { forget(); }
    // Runs twice for an upgraded connection, once before the socket is handed on and once from the
    // destructor; erasing an absent pointer does nothing.
    void forget() {
        std::lock_guard lock(impl->connectionsMutex);
        impl->connections.erase(this);
    }

    void read() {
        // A parser serves one message only, so each request gets a new one with its limits set
        // again. The buffer is kept, as it may already hold the start of the next request.
        parser.emplace();
        parser->header_limit(16 * 1024);
        parser->body_limit(impl->options.maxBodyBytes);
        // Covers the idle wait between two requests as well as the reading of one.
        stream.expires_after(std::chrono::seconds(30));
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        // With the peer gone or silent for too long there is nobody to answer; the other errors
        // below get a reply.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            return close();
        }
        http::request<http::string_body> req = parser->release();
        if (ec) {
            const bool tooLarge = ec == http::error::body_limit || ec == http::error::header_limit;
            auto res = impl->reply(req, tooLarge ? 413 : 400, "application/json",
                                   tooLarge ? R"({"error":"request too large"})" : R"({"error":"malformed request"})");
            // After a request that could not be parsed, the start of the next one is unknown, so
            // the connection cannot be reused.
            res.keep_alive(false);
            return send(std::move(res));
        }
        const std::string_view target(req.target().data(), req.target().size());
        const std::string path(target.substr(0, target.find('?')));

        if (websocket::is_upgrade(req)) {
            if (path != "/ws")
                return send(impl->reply(req, 404, "application/json", R"({"error":"no such endpoint"})"));
            if (auto no = impl->refuse(req, true))
                return send(impl->reply(req, no->first, "application/json", no->second));
            if (impl->clients.size() >= impl->options.maxClients) {
                return send(impl->reply(req, 503, "application/json", R"({"error":"too many viewers"})"));
            }
            // The WebSocket stream brings its own timeouts, and the 30 seconds set for reading the
            // request must not cut it off.
            stream.expires_never();
            forget();
            auto client = std::make_shared<Impl::WsClient>(impl, stream.release_socket());
            client->start(std::move(req));
            return;
        }

        // rfind with position 0 tests the prefix only: "/api/x" matches, "/api" and "/x/api/" do
        // not.
        if (path.rfind("/api/", 0) == 0) {
            if (impl->stopped.load()) return send(impl->reply(req, 503, "application/json", R"({"error":"stopping"})"));
            if (auto no = impl->refuse(req, true))
                return send(impl->reply(req, no->first, "application/json", no->second));
            // Copies what the handler needs, since it runs on the worker thread. This object
            // starts no new read meanwhile, so one connection has at most one API call under way.
            HttpRequest request{std::string(req.method_string()), path, req.body()};
            // Library calls may block; the io thread goes on serving frames.
            asio::post(impl->worker, [self = shared_from_this(), request = std::move(request),
                                      req = std::move(req)]() mutable {
                HttpResponse r;
                try {
                    r = self->impl->api(request);
                } catch (const std::exception&) {
                    // The client learns only that the call failed; the text of the exception is
                    // not sent.
                    r = {500, "application/json", std::string(R"({"error":"internal error"})")};
                }
                // Back to the io thread, because the stream must not be used from the worker.
                asio::post(self->stream.get_executor(), [self, r = std::move(r), req = std::move(req)]() mutable {
                    self->send(self->impl->reply(req, r.status, std::move(r.contentType), std::move(r.body)));
                });
            });
            return;
        }

        // Pages are served without the token, as a browser adds no header of ours when it loads a
        // page or its scripts. The Host check still applies.
        if (auto no = impl->refuse(req, false))
            return send(impl->reply(req, no->first, "application/json", no->second));
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            return send(impl->reply(req, 405, "application/json", R"({"error":"only GET here"})"));
        }
        for (const StaticAsset& a : impl->assets) {
            if (a.path == path) {
                auto res = impl->reply(req, 200, a.contentType, std::string(a.body));
                // Content-Length was already set from the full body, so HEAD reports the same
                // length as GET would.
                if (req.method() == http::verb::head) res.body().clear();
                return send(std::move(res));
            }
        }
        send(impl->reply(req, 404, "application/json", R"({"error":"no such page"})"));
    }

    void send(http::response<http::string_body> res) {
        stream.expires_after(std::chrono::seconds(30));
        // async_write only refers to the message, so the handler shares its ownership until the
        // write is over.
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
        http::async_write(stream, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
            // need_eof() is true when the response does not keep the connection alive. Otherwise
            // the next request is read only now, which keeps answers in the order of their
            // requests.
            if (ec || shared->need_eof()) return self->close();
            self->read();
        });
    }

    void close() override {
        beast::error_code ec;
        // Shutting down the sending side first lets the peer see an end of stream after the last
        // response.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.close();
    }

    Impl* impl; // as for WsClient
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
};

} // namespace

http::response<http::string_body> ViewServer::Impl::reply(const http::request<http::string_body>& req, unsigned status,
                                                          std::string contentType, std::string body) const {
    // 11 stands for HTTP/1.1, used when the request carries no version.
    http::response<http::string_body> res{static_cast<http::status>(status), req.version() != 0 ? req.version() : 11};
    res.set(http::field::server, "vyo view");
    res.set(http::field::content_type, contentType);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer"); // the token is in the page's URL
    res.set("Content-Security-Policy", "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
                                       "frame-ancestors 'none'");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    return res;
}

// Checks Host first, then, for /api/ and /ws, Origin and the token, and returns the status and
// JSON body for the first that fails.
std::optional<std::pair<unsigned, std::string>> ViewServer::Impl::refuse(const http::request<http::string_body>& req,
                                                                         bool needsToken) const {
    const auto hostField = req.find(http::field::host);
    const std::string_view host = hostField == req.end()
                                      ? std::string_view{}
                                      : std::string_view(hostField->value().data(), hostField->value().size());
    if (host.empty()) return std::make_pair(400u, std::string(R"({"error":"no Host header"})"));
    if (loopbackOnly && !isLoopbackHost(host)) {
        return std::make_pair(403u, std::string(R"({"error":"this viewer answers to localhost names only"})"));
    }
    if (!needsToken) return std::nullopt;
    const auto origin = req.find(http::field::origin);
    // A request without an Origin goes on to the token check, since programs other than browsers
    // usually send none.
    if (origin != req.end() &&
        !originMatchesHost(std::string_view(origin->value().data(), origin->value().size()), host)) {
        return std::make_pair(403u, std::string(R"({"error":"request from another site refused"})"));
    }
    const auto header = req.find("X-Vyo-Token");
    // A header that is present decides alone, even when wrong; the query is looked at only without
    // one.
    const std::string token = header != req.end()
                                  ? std::string(header->value())
                                  : queryValue(std::string_view(req.target().data(), req.target().size()), "token");
    if (!sameToken(token, options.token)) {
        return std::make_pair(403u,
                              std::string(R"({"error":"missing or wrong token: open the URL vyo view printed"})"));
    }
    return std::nullopt;
}

// Keeps one accept pending and renews it from its own handler. A failed accept costs that one
// connection, and the loop goes on until the server stops.
void ViewServer::Impl::accept() {
    acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open() || stopped.load()) return;
        if (!ec) std::make_shared<HttpConnection>(this, std::move(socket))->read();
        accept();
    });
}

void ViewServer::Impl::handOver() {
    std::shared_ptr<const Bytes> frame;
    {
        // Clearing the flag and taking the frame under one lock means a publish() is either
        // included here or queues another hand-over; none is lost in between.
        std::lock_guard lock(latestMutex);
        handOverQueued = false;
        frame = latest;
    }
    if (!frame) return;
    // Copy: a failed write removes its client from the set.
    const auto now = clients;
    for (const auto& c : now) c->offer(frame);
}

ViewServer::ViewServer(const ViewServerOptions& options, std::vector<StaticAsset> assets, ApiHandler api)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->assets = std::move(assets);
    impl_->api = std::move(api);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.bind, ec);
    if (ec) throw ToolError("--bind: '" + options.bind + "' is not an IP address");
    impl_->loopbackOnly = address.is_loopback();
    const tcp::endpoint endpoint(address, options.port);
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // Lets a restarted viewer take its port back at once; on Windows the same
    // option would let two servers share a port, and it is not needed there.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    // Each step runs only if those before it succeeded, so ec still holds the first error when it
    // is reported.
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        const bool busy = ec == asio::error::address_in_use;
        throw ToolError("cannot listen on " + options.bind + ":" + std::to_string(options.port) + ": " + ec.message() +
                        (busy ? " (another --port, or --port 0 for any free one)" : ""));
    }
}

ViewServer::~ViewServer() { stop(); }

// Asks the socket, so with port 0 it gives the one the system chose. The acceptor must be open:
// after stop() this throws.
uint16_t ViewServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void ViewServer::start() {
    if (impl_->started) return;
    impl_->started = true;
    // Must come before run(), which returns at once when the context has no work.
    impl_->accept();
    impl_->ioThread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void ViewServer::stop() {
    // Only the first call does the work; a later one, such as the destructor's, returns here.
    // Called from an API handler, stop() would wait for itself.
    if (impl_->stopped.exchange(true)) return;
    // API calls in progress end first (new ones are refused); then the io
    // thread, after which this thread alone touches the sockets.
    impl_->worker.join();
    impl_->io.stop();
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (const auto& c : impl_->clients) c->close();
    {
        std::lock_guard lock(impl_->connectionsMutex);
        // Closing only cancels the operations. Their handlers run in poll() below, after the mutex
        // is released, so a destructor calling forget() can take it.
        for (auto* c : impl_->connections) c->close();
    }
    // The aborted operations end their connections here.
    impl_->io.restart();
    // Runs the handlers that are ready and returns without waiting for more. Impl still exists
    // here, as the connections they release need it.
    impl_->io.poll();
    impl_->clients.clear();
}

// With three clients and two frames published before the io thread gets to run, the first queues a
// hand-over; the second adds 3 to dropped, replaces the frame and returns. At most one hand-over
// is queued, however fast frames come.
void ViewServer::publish(std::shared_ptr<const std::vector<uint8_t>> frame) {
    impl_->offered.fetch_add(1);
    {
        std::lock_guard lock(impl_->latestMutex);
        // One not yet handed over is replaced: every viewer misses it.
        if (impl_->handOverQueued && impl_->latest) impl_->dropped.fetch_add(impl_->clientCount.load());
        impl_->latest = std::move(frame);
        if (impl_->handOverQueued || impl_->stopped.load()) return;
        impl_->handOverQueued = true;
    }
    asio::post(impl_->io, [impl = impl_.get()] { impl->handOver(); });
}

// The four counters are read one after the other, so they need not belong to the same instant.
ViewServerStats ViewServer::stats() const {
    return {impl_->clientCount.load(), impl_->offered.load(), impl_->sent.load(), impl_->dropped.load()};
}

} // namespace vyo::tool
