// The viewer's server on its own, with a stand-in API: which requests reach
// the API, the token, Host and Origin rules, newest-frame-only delivery to a
// stalled WebSocket client, the client limit, and stop(). Clients are
// Asio/Beast too, so the test runs wherever the tool is built.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/vyo/tool_support.h"
#include "tools/vyo/view_server.h"

using namespace vyo::tool;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// It is 32 characters long; the wrong tokens below are built to the same length or one shorter, so
// that both a content and a length mismatch are tried.
constexpr const char* token = "0123456789abcdef0123456789abcdef";
const std::string page = "<!doctype html><p>viewer</p>";

// Polls every 5 ms and returns false once the limit has passed. The tests need it because the
// server works on its own threads: a client may have finished its handshake before the server
// counts it in stats().
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ViewServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which the clients then read from server->port().
    // Each test calls this itself, since the client limit has to be known when the server is
    // constructed.
    void start(std::size_t maxClients = 16) {
        ViewServerOptions o;
        o.port = 0;
        o.token = token;
        o.maxClients = maxClients;
        server = std::make_unique<ViewServer>(o, std::vector<StaticAsset>{{"/", "text/html", page}},
                                              [this](const HttpRequest& r) {
                                                  // Counted before the response is returned, so a
                                                  // client that holds its answer already sees the new
                                                  // count.
                                                  ++apiCalls;
                                                  lastRequest = r;
                                                  return HttpResponse{r.path == "/api/fail" ? 502u : 200u,
                                                                      "application/json", "{\"echo\":\"" + r.body + "\"}"};
                                              });
        server->start();
    }

    // Sends one request on a connection of its own and blocks until the whole response is there.
    http::response<http::string_body> request(http::verb method, const std::string& target,
                                              std::map<std::string, std::string> headers = {},
                                              const std::string& body = "") {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), server->port()});
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
        // set() replaces a field of the same name, so a case that passes its own Host overrides
        // the default above.
        for (const auto& [k, v] : headers) req.set(k, v);
        req.body() = body;
        // Works out the Content-Length from the body, so it has to come after the body is set.
        req.prepare_payload();
        http::write(s, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(s, buffer, res);
        return res;
    }

    // A WebSocket client; `status` is 101 once the handshake succeeded.
    struct Ws {
        // A refused handshake leaves status at 0 instead of throwing; upgradeStatus() is the way
        // to learn the HTTP status of a refusal. A failed TCP connect still throws.
        Ws(uint16_t port, const std::string& target, std::map<std::string, std::string> headers = {})
            : ws(io) {
            beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
            // The decorator edits the upgrade request while handshake() builds it, so it must be
            // installed first. It captures the headers by value.
            ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
                for (const auto& [k, v] : headers) r.set(k, v);
            }));
            websocket::response_type res;
            beast::error_code ec;
            ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
            status = ec ? 0 : res.result_int();
        }
        // Blocks until one complete message has arrived and returns it.
        std::string next() {
            beast::flat_buffer b;
            ws.read(b);
            return beast::buffers_to_string(b.data());
        }
        // Declared before the stream so that it is constructed first and destroyed last, because
        // the socket uses it throughout its life.
        asio::io_context io;
        websocket::stream<tcp::socket> ws;
        unsigned status = 0;
    };

    // The status a WebSocket handshake is answered with, read as plain HTTP.
    unsigned upgradeStatus(const std::string& target, std::map<std::string, std::string> headers = {}) {
        headers["Upgrade"] = "websocket";
        headers["Connection"] = "Upgrade";
        headers["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
        headers["Sec-WebSocket-Version"] = "13";
        return request(http::verb::get, target, headers).result_int();
    }

    // Writes the index into the first four bytes so that a received message can be told apart by
    // indexOf(). The size must therefore be at least 4.
    static std::shared_ptr<const std::vector<uint8_t>> frame(uint32_t index, std::size_t size) {
        auto f = std::make_shared<std::vector<uint8_t>>(size, static_cast<uint8_t>(index));
        std::memcpy(f->data(), &index, sizeof index);
        return f;
    }
    static uint32_t indexOf(const std::string& message) {
        uint32_t i = 0;
        std::memcpy(&i, message.data(), sizeof i);
        return i;
    }

    std::unique_ptr<ViewServer> server;
    std::atomic<int> apiCalls{0};
    HttpRequest lastRequest;
};

TEST_F(ViewServerTest, ServesItsPageAndPassesApiRequestsThrough) {
    start();
    auto res = request(http::verb::get, "/");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), page);
    EXPECT_EQ(res[http::field::content_type], "text/html");
    EXPECT_NE(res["Content-Security-Policy"].find("frame-ancestors 'none'"), beast::string_view::npos);
    res = request(http::verb::post, "/api/settings?x=1", {{"X-Vyo-Token", token}}, "{\"a\":1}");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "{\"echo\":\"{\"a\":1}\"}");
    EXPECT_EQ(lastRequest.method, "POST");
    EXPECT_EQ(lastRequest.path, "/api/settings"); // without the query
    // The 502 set by the API comes through unchanged.
    EXPECT_EQ(request(http::verb::get, "/api/fail", {{"X-Vyo-Token", token}}).result_int(), 502u);
    EXPECT_EQ(request(http::verb::get, "/nope").result_int(), 404u);
    // The path exists but not for POST, hence 405 and not 404.
    EXPECT_EQ(request(http::verb::post, "/", {}, "x").result_int(), 405u);
    // Just the two requests with a token under /api count; the page, the unknown path and the
    // refused method were answered by the server itself.
    EXPECT_EQ(apiCalls.load(), 2);
}

TEST_F(ViewServerTest, RefusedRequestsNeverReachTheApi) {
    start();
    const std::string port = std::to_string(server->port());
    struct Case {
        const char* name;
        std::string target;
        std::map<std::string, std::string> headers;
        unsigned status;
    };
    // Requests without an Origin pass, but one that is present must match the Host. The Host must
    // be a loopback name; its port is not compared with the server's, as localhost:9000 shows. The
    // page needs no token, yet is refused under a foreign Host too. The token is accepted from a
    // header or from the query.
    const Case cases[] = {
        {"no token", "/api/settings", {}, 403},
        {"wrong token", "/api/settings", {{"X-Vyo-Token", std::string(32, 'f')}}, 403},
        {"token one short", "/api/settings", {{"X-Vyo-Token", std::string(token).substr(1)}}, 403},
        {"token in the query", "/api/settings?token=" + std::string(token), {}, 200},
        {"another site", "/api/settings", {{"X-Vyo-Token", token}, {"Origin", "http://evil.example"}}, 403},
        {"same site", "/api/settings", {{"X-Vyo-Token", token}, {"Origin", "http://127.0.0.1:" + port}}, 200},
        {"rebound name", "/api/settings", {{"X-Vyo-Token", token}, {"Host", "evil.example:" + port}}, 403},
        {"page for a rebound name", "/", {{"Host", "evil.example"}}, 403},
        {"localhost", "/api/settings", {{"X-Vyo-Token", token}, {"Host", "localhost:9000"}}, 200},
        {"IPv6 loopback", "/api/settings", {{"X-Vyo-Token", token}, {"Host", "[::1]:" + port}}, 200},
        {"a lookalike", "/api/settings", {{"X-Vyo-Token", token}, {"Host", "127.0.0.1.evil.example"}}, 403},
    };
    int allowed = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(request(http::verb::post, c.target, c.headers, "{}").result_int(), c.status) << c.name;
        if (c.status == 200) ++allowed;
        // The count is cumulative: a 200 raises it by one, and a refusal must leave it where it
        // was.
        EXPECT_EQ(apiCalls.load(), allowed) << c.name;
    }
    for (const auto& [target, headers] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
             {"/ws", {}},
             {"/ws?token=" + std::string(32, '0'), {}},
             {"/ws?token=" + std::string(token), {{"Origin", "http://evil.example"}}},
             {"/elsewhere?token=" + std::string(token), {}}}) {
        // rfind with position 0 can match only at the start, so this asks whether the target
        // begins with /ws. Those handshakes fail on token or Origin with 403; the other path gives
        // 404 even with the right token.
        EXPECT_EQ(upgradeStatus(target, headers), target.rfind("/ws", 0) == 0 ? 403u : 404u) << target;
    }
    // With the right token and no Origin the same kind of handshake succeeds, so the 403s above
    // are not caused by the request's form.
    EXPECT_EQ(upgradeStatus("/ws?token=" + std::string(token)), 101u);
}

TEST_F(ViewServerTest, AStalledClientGetsTheNewestFrameAndNeverHoldsUpAnother) {
    start();
    Ws stalled(server->port(), "/ws?token=" + std::string(token));
    Ws live(server->port(), "/ws?token=" + std::string(token));
    ASSERT_EQ(stalled.status, 101u);
    ASSERT_EQ(live.status, 101u);
    // A client the server has not registered yet would miss the first frames, so publishing waits
    // for both.
    ASSERT_TRUE(waitFor([&] { return server->stats().clients == 2; }));
    // Frames of 1 MiB fill the stalled client's socket buffers after a few.
    constexpr uint32_t count = 200;
    // Indices start at 1, so that 0 can stand for nothing received yet.
    for (uint32_t i = 1; i <= count; ++i) {
        server->publish(frame(i, 1 << 20));
        // The live client keeps up (it may skip frames, never go back).
        if (i % 20 == 0) {
            uint32_t got = 0;
            // Frame i is the newest one published at this point, so the loop ends when it arrives,
            // whatever was skipped before it. If the stalled client held up delivery, next() would
            // block here.
            while (got < i) {
                const uint32_t n = indexOf(live.next());
                ASSERT_GE(n, got);
                got = n;
            }
        }
    }
    const ViewServerStats s = server->stats();
    // Offers are counted once per publish() and not once per client: 200, although two clients are
    // connected.
    EXPECT_EQ(s.framesOffered, count);
    EXPECT_GT(s.framesDropped, count / 2) << "the stalled client skipped frames";
    // Reading at last, the stalled client reaches the newest frame after at
    // most the few that were on their way.
    uint32_t last = 0, read = 0;
    // Ends on the last frame published, which must not be dropped because nothing newer replaces
    // it. The indices have to rise strictly, so a repeated or reordered frame fails.
    while (last != count) {
        const std::string m = stalled.next();
        EXPECT_EQ(m.size(), std::size_t{1} << 20);
        const uint32_t n = indexOf(m);
        EXPECT_GT(n, last);
        last = n;
        ASSERT_LT(++read, 20u) << "it was sent more than the newest frames";
    }
}

TEST_F(ViewServerTest, ViewersBeyondTheLimitAreRefused) {
    start(1);
    Ws first(server->port(), "/ws?token=" + std::string(token));
    ASSERT_EQ(first.status, 101u);
    // The limit can be relied on only once the first client is counted.
    ASSERT_TRUE(waitFor([&] { return server->stats().clients == 1; }));
    // A full server answers 503, unlike the 403 for a bad token, so the status tells the two
    // apart.
    EXPECT_EQ(upgradeStatus("/ws?token=" + std::string(token)), 503u);
}

TEST_F(ViewServerTest, StopClosesEveryConnectionAndTheListener) {
    start();
    Ws ws(server->port(), "/ws?token=" + std::string(token));
    ASSERT_EQ(ws.status, 101u);
    ASSERT_TRUE(waitFor([&] { return server->stats().clients == 1; }));
    const uint16_t port = server->port();
    server->stop();
    beast::flat_buffer b;
    beast::error_code ec;
    // Passing ec keeps read() from throwing; a close message and a dropped connection both count
    // as closed.
    ws.ws.read(b, ec);
    EXPECT_TRUE(ec) << "the connection is closed";
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "nothing listens any more";
    server->publish(frame(1, 16)); // after stop: dropped quietly
    server->stop();                // twice: nothing more to do
}

TEST(ViewServerHosts, LoopbackNamesAndOrigins) {
    // The whole 127.x.x.x block counts, the port is optional and letter case does not matter.
    for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "127.8.9.1:1", "localhost", "LocalHost:9000", "[::1]:8080"}) {
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    }
    // A loopback name at the beginning is not enough: the complete host has to match.
    for (const char* host : {"", "evil.example", "10.0.0.1:80", "127.0.0.1.evil.example", "localhost.evil.example:80",
                             "[::2]:80"}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
    // The scheme must be http and the port must agree, while letter case is ignored. Browsers send
    // "null" for an opaque origin. In the last case the text after the scheme equals the empty
    // host, and it is still refused.
    EXPECT_TRUE(originMatchesHost("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(originMatchesHost("http://LOCALHOST:9000", "localhost:9000"));
    EXPECT_FALSE(originMatchesHost("null", "127.0.0.1:8080"));
    EXPECT_FALSE(originMatchesHost("http://127.0.0.1:8081", "127.0.0.1:8080"));
    EXPECT_FALSE(originMatchesHost("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(originMatchesHost("http://", ""));
}

TEST(ViewServerStart, ABadOrBusyAddressIsAToolError) {
    ViewServerOptions o;
    o.port = 0;
    o.bind = "not-an-address";
    // The constructor itself opens the listener, so a bad address fails before start(). The empty
    // handler is never called because no request is made.
    EXPECT_THROW(ViewServer(o, {}, {}), ToolError);
    o.bind = "127.0.0.1";
    // Has to stay alive through the try block to keep the port taken. Its port() already gives the
    // real number although start() was not called.
    ViewServer first(o, {}, {});
    o.port = first.port();
    try {
        ViewServer second(o, {}, {});
        FAIL() << "two servers on one port";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(o.port)), std::string::npos)
            << e.what();
    }
}

} // namespace
