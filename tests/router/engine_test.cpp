// The HTTPS engine on loopback with a real TLS client: dispatch, redirects, the fallback, static files,
// the layers, limits and time-outs, and the failures that end serving.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "velmorad/router/static_files.hpp"

namespace velmorad::router {
namespace {

using namespace std::chrono_literals;
using testing::HttpResult;
using testing::fetch;
using testing::Fetch;

Fetch with(std::string method, std::string body = "") {
    Fetch f;
    f.method = std::move(method);
    f.body = std::move(body);
    f.send_body = !f.body.empty();
    return f;
}

ServerOptions short_timeouts() {
    ServerOptions o;
    o.handshake_timeout = std::chrono::milliseconds(200);
    o.read_timeout = std::chrono::milliseconds(300);
    return o;
}

const std::string kIndex = "<!doctype html><title>front end</title>";
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, '\0');

// An engine shaped like the service's: static front end, a few API-like routes, index fallback.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_certificate(dir_);
        dir_.write("static/index.html", kIndex);
        dir_.write("static/secret.txt", "SECRET");
        dir_.write("static/favicon.ico", std::string("\0\0\1\0", 4) + "icon");
        dir_.write("static/assets/app.js", "console.log(1)");
        dir_.write("static/assets/blob", kPng);
        dir_.write("static/assets/page", "  <html><body>hi</body></html>");
        dir_.write("static/assets/notes", "just words");
        dir_.write("static/assets/sub/index.html", "sub index");
        std::filesystem::create_directories(dir_.path() / "static/assets/empty");

        const std::string static_dir = dir_ / "static";
        engine_.Static("/assets", static_dir + "/assets");
        engine_.StaticFile("/favicon.ico", static_dir + "/favicon.ico");
        auto api = engine_.Group("/api/v1");
        api.GET("/", [](Context& ctx) { ctx.Json(200, R"({"echo":")" + ctx.request().method + " " + ctx.request().path + "\"}"); });
        auto tpcm = api.Group("/tpcm");
        tpcm.GET("/", [](Context& ctx) { ctx.Json(200, "{}"); });
        tpcm.POST("/set-basis", [](Context& ctx) { ctx.Json(200, std::to_string(ctx.request().body.size())); },
                  Dispatch::worker);
        engine_.Handle("GET", "/boom", [](Context&) -> void { throw std::runtime_error("boom in handler"); },
                       Dispatch::worker);
        engine_.Handle("GET", "/slow", [this](Context& ctx) {
            entered_ = true;
            release_.get_future().wait();
            ctx.Json(200, "\"late\"");
        }, Dispatch::worker);
        engine_.NoRoute([static_dir](Context& ctx) { serve_file(ctx, static_dir + "/index.html"); });
    }

    HttpResult get(const std::string& target, Fetch how = {}) { return fetch(server().url(target), how); }

    testing::RunningServer& server(ServerOptions options = {}) {
        if (!server_) server_ = std::make_unique<testing::RunningServer>(engine_, dir_, options);
        return *server_;
    }

    testing::TempDir dir_;
    Engine engine_;
    std::atomic<bool> entered_{false};
    std::promise<void> release_;
    std::unique_ptr<testing::RunningServer> server_;
};

TEST_F(EngineTest, TrailingSlashRedirectsKeepTheQuery) {
    struct Row {
        std::string method, target;
        long status;
        std::string location;
    } rows[] = {
        {"GET", "/api/v1", 301, "/api/v1/"},
        {"GET", "/api/v1/tpcm", 301, "/api/v1/tpcm/"},
        {"GET", "/api/v1?x=1", 301, "/api/v1/?x=1"},
        {"POST", "/api/v1/tpcm/set-basis/", 307, "/api/v1/tpcm/set-basis"},
        {"GET", "/favicon.ico/", 301, "/favicon.ico"},
        {"HEAD", "/assets", 307, "/assets/"},
    };
    ::testing::internal::CaptureStdout();
    for (const auto& row : rows) {
        auto r = get(row.target, with(row.method));
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.target;
        EXPECT_EQ(r.headers["location"], row.location) << row.method << " " << row.target;
    }
    // Redirects are answered in front of the layers: no request-log line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(EngineTest, EverythingElseReachesTheFallback) {
    struct Row {
        std::string method, target;
    } rows[] = {
        {"GET", "/"},
        {"GET", "/index.html"},
        {"GET", "/api/v1/tpcm/set-basis"},  // a route of another method
        {"POST", "/api/v1/tpcm/"},
        {"DELETE", "/api/v1/"},
        {"BREW", "/pot"},                  // a method the server does not know
        {"GET", "/api/v1/nothing"},
        {"GET", "//api/v1/"},              // repeated slashes are not merged
        {"GET", "/api/v1/%74pcm/x"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target, with(row.method));
        EXPECT_EQ(r.status, 200) << row.method << " " << row.target;
        EXPECT_EQ(r.body, kIndex) << row.method << " " << row.target;
        EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    }
    auto head = get("/", with("HEAD"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-length"], std::to_string(kIndex.size()));
}

TEST_F(EngineTest, RoutesMatchTheDecodedPath) {
    auto r = get("/api/v1/%74pcm/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(get("/api/v1/tpcm/%zz").status, 400);
}

TEST_F(EngineTest, RequestLogLineAfterEveryHandledRequest) {
    server();
    ::testing::internal::CaptureStdout();
    auto r = get("/api/v1/?q=1&r=2");
    get("/no/such/page", with("PUT", "x"));
    get("/forged%0aFAKE%20LINE");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"echo":"GET /api/v1/"})");
    EXPECT_NE(out.find("| 200 |"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1 | GET /api/v1/?q=1&r=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1 | PUT /no/such/page\n"), std::string::npos) << out;
    // A line break decoded from the path cannot start a line of its own.
    EXPECT_NE(out.find("GET /forged\\x0aFAKE LINE\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

TEST_F(EngineTest, StaticFolderStaysInsideAndPicksTheContentType) {
    struct Row {
        std::string target;
        long status;
        std::string type;
        std::string body;
    } rows[] = {
        {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
        {"/assets/blob", 200, "image/png", kPng},
        {"/assets/page", 200, "text/html; charset=utf-8", "  <html><body>hi</body></html>"},
        {"/assets/notes", 200, "text/plain; charset=utf-8", "just words"},
        {"/assets/./notes", 200, "text/plain; charset=utf-8", "just words"},
        {"/assets//sub/../notes", 200, "text/plain; charset=utf-8", "just words"},
        {"/assets/sub/", 200, "text/html; charset=utf-8", "sub index"},
        {"/assets/sub", 200, "text/html; charset=utf-8", "sub index"},
        {"/assets/empty/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {"/assets/missing.js", 200, "text/html; charset=utf-8", kIndex},
        // Every way of climbing out names nothing outside the folder, so the index page answers.
        {"/assets/../secret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/%2e%2e/secret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/..%2fsecret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/sub/%2E%2E/%2E%2E/secret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/..%5csecret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/%00", 200, "text/html; charset=utf-8", kIndex},
        {"/favicon.ico", 200, "image/x-icon", std::string("\0\0\1\0", 4) + "icon"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target);
        EXPECT_EQ(r.status, row.status) << row.target;
        EXPECT_EQ(r.headers["content-type"], row.type) << row.target;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
    auto head = get("/assets/app.js", with("HEAD"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-length"], "14");
}

TEST_F(EngineTest, MissingFrontEndFilesAnswer404) {
    std::filesystem::remove(dir_.path() / "static/index.html");
    std::filesystem::remove(dir_.path() / "static/favicon.ico");
    for (const std::string target : {"/", "/favicon.ico", "/assets/missing.js"}) {
        auto r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "404 page not found\n") << target;
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << target;
    }
}

TEST_F(EngineTest, UnreadableIndexAnswers403) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the superuser";
    std::filesystem::permissions(dir_.path() / "static/index.html", std::filesystem::perms::none);
    EXPECT_EQ(get("/").status, 403);
}

TEST_F(EngineTest, ThrowingHandlerAnswers500AndServingGoesOn) {
    server();
    ::testing::internal::CaptureStderr();
    auto r = get("/boom");
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_NE(report.find("boom in handler"), std::string::npos) << report;
    EXPECT_EQ(get("/api/v1/").status, 200);
}

TEST_F(EngineTest, BodyLimitIsOneMebibyte) {
    auto at_limit = get("/api/v1/tpcm/set-basis", with("POST", std::string(1 << 20, 'x')));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, std::to_string(1 << 20));
    auto over = get("/api/v1/tpcm/set-basis", with("POST", std::string((1 << 20) + 1, 'x')));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(get("/api/v1/tpcm/").status, 200);
}

// A client on OpenSSL itself, pinned to exactly one protocol version. It runs at security level 0 with every
// cipher suite the library has, so that TLS 1.0 and 1.1 are really offered: a refusal must come from the
// server, not from the client's own defaults.
struct Pinned {
    int version = 0;          // the version agreed; 0 when the handshake failed
    std::string status_line;  // of a GET / over the connection
};

Pinned connect_pinned(std::uint16_t port, int version) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_security_level(ctx.get(), 0);
    const bool pinned = SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0") == 1 &&
                        SSL_CTX_set_min_proto_version(ctx.get(), version) == 1 &&
                        SSL_CTX_set_max_proto_version(ctx.get(), version) == 1;
    const int fd = testing::connect_tcp(port);
    if (!pinned || fd < 0) {
        ADD_FAILURE() << "client not set up for version " << version;
        if (fd >= 0) ::close(fd);
        return {};
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Pinned got;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
        got.version = SSL_version(ssl.get());
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        char buf[256];
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
            const std::string_view head(buf, std::size_t(n));
            got.status_line = head.substr(0, head.find("\r\n"));
        }
    }
    ERR_clear_error();
    ::close(fd);
    return got;
}

TEST_F(EngineTest, OnlyTls12AndNewer) {
    const struct {
        const char* name;
        int version;
        bool accepted;
    } table[] = {
        {"TLS 1.0", TLS1_VERSION, false},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.2", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, true},
    };
    for (const auto& row : table) {
        const Pinned got = connect_pinned(server().port(), row.version);
        EXPECT_EQ(got.version, row.accepted ? row.version : 0) << row.name;
        EXPECT_EQ(got.status_line, row.accepted ? "HTTP/1.1 200 OK" : "") << row.name;
    }
}

TEST_F(EngineTest, ListensOnIpv6Too) {
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool has_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) ::close(probe);
    if (!has_v6) GTEST_SKIP() << "no IPv6 loopback here";
    auto r = fetch("https://[::1]:" + std::to_string(server().port()) + "/api/v1/");
    EXPECT_EQ(r.status, 200) << r.error;
}

// A synchronous TLS client that sends the start of a request and then stalls.
struct StalledClient {
    boost::asio::io_context ioc;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream{ioc, ctx};

    explicit StalledClient(std::uint16_t port) {
        stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        stream.handshake(boost::asio::ssl::stream_base::client);
        const std::string start = "POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
        boost::asio::write(stream, boost::asio::buffer(start));
    }
    // True when the server ends the connection before the limit.
    bool cut_off_within(std::chrono::seconds limit) {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        boost::system::error_code ec;
        stream.read_some(boost::asio::buffer(buf), ec);
        return ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again;
    }
};

TEST_F(EngineTest, WaitingHandlersSlowClientsAndIdleConnectionsDoNotBlockOthers) {
    auto& s = server();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(testing::connect_tcp(s.port()));
    StalledClient stalled(s.port());
    auto slow = std::async(std::launch::async, [&] { return get("/slow"); });
    while (!entered_) std::this_thread::sleep_for(1ms);

    // While one handler waits (as for the chip), the others are served.
    for (const std::string target : {"/api/v1/tpcm/", "/", "/assets/app.js"}) EXPECT_EQ(get(target).status, 200) << target;
    auto post = get("/api/v1/tpcm/set-basis", {.method = "POST", .body = "{}"});
    EXPECT_EQ(post.status, 200);

    release_.set_value();
    EXPECT_EQ(slow.get().body, "\"late\"");
    for (int fd : idle) ::close(fd);
}

TEST_F(EngineTest, SilentAndStalledClientsAreCutOff) {
    auto& s = server(short_timeouts());
    int silent = testing::connect_tcp(s.port());
    ASSERT_GE(silent, 0);
    StalledClient stalled(s.port());
    EXPECT_TRUE(testing::closed_by_peer(silent, 10s));
    EXPECT_TRUE(stalled.cut_off_within(10s));
    ::close(silent);
    EXPECT_EQ(get("/api/v1/tpcm/").status, 200);
}

TEST(ServerPort, EmptyPortTextListensOnAPortTheSystemPicks) {
    testing::TempDir dir;
    testing::make_certificate(dir);
    Engine engine;
    engine.Handle("GET", "/", [](Context& ctx) { ctx.Json(200, "1"); });
    testing::RunningServer server(engine, dir, {}, "");
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(fetch(server.url("/")).body, "1");
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(ServerFailures, BindAndCertificateFailuresEndServingAndCloseTheSocket) {
    testing::TempDir dir;
    testing::make_certificate(dir);
    dir.write("garbage.pem", "not a certificate");
    Engine engine;

    // A listener that holds a port, so binding it again fails.
    int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(holder, 1);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = std::to_string(ntohs(a.sin6_port));
    const std::string port = std::to_string(free_port());

    struct Row {
        std::string port, cert, key, error;
    } rows[] = {
        {"abc", dir / "cert.pem", dir / "key.pem", "listen tcp :abc: invalid port"},
        {"99999", dir / "cert.pem", dir / "key.pem", "listen tcp :99999: invalid port"},
        {" 80", dir / "cert.pem", dir / "key.pem", "listen tcp : 80: invalid port"},
        {taken, dir / "cert.pem", dir / "key.pem", "listen tcp :" + taken + ": bind: address already in use"},
        {port, dir / "missing.pem", dir / "key.pem", "open " + dir / "missing.pem" + ": no such file or directory"},
        {port, dir / "cert.pem", dir / "missing.pem", "open " + dir / "missing.pem" + ": no such file or directory"},
        {port, dir / "garbage.pem", dir / "key.pem", "tls: failed to load certificate " + dir / "garbage.pem"},
        {port, dir / "cert.pem", dir / "garbage.pem", "tls: failed to load private key " + dir / "garbage.pem"},
    };
    for (const auto& row : rows) {
        Server server(engine);
        bool listening = false;
        auto served = server.ListenAndServeTLS(row.port, row.cert, row.key, [&](std::uint16_t) { listening = true; });
        ASSERT_FALSE(served.has_value()) << row.port;
        EXPECT_EQ(served.error().message().substr(0, row.error.size()), row.error);
        EXPECT_FALSE(listening);
    }
    // The socket bound before the certificate failed is closed again.
    int fd = testing::connect_tcp(static_cast<std::uint16_t>(std::stoi(port)));
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    ::close(holder);
}

TEST(StaticFiles, CleanPathNeverClimbsAboveTheRoot) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"", "/"}, {"a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"../../etc/passwd", "/etc/passwd"},
        {"a/../../b", "/b"}, {"./a/./b/..", "/a"}, {"..", "/"}, {"a/..b", "/a/..b"},
    };
    for (const auto& row : rows) EXPECT_EQ(clean_path(row.in), row.out) << row.in;
}

TEST(StaticFiles, ContentTypeFromExtensionThenContent) {
    struct Row {
        std::string name, head, type;
    } rows[] = {
        {"a.CSS", "", "text/css; charset=utf-8"},
        {"x.svg", "", "image/svg+xml"},
        {"x.woff2", "", "font/woff2"},
        {"x.unknown", "%PDF-1.7", "application/pdf"},
        {"noext", "GIF89a....", "image/gif"},
        {"noext", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"noext", "\n <!DOCTYPE html>", "text/html; charset=utf-8"},
        {"noext", "<!-- c -->", "text/html; charset=utf-8"},
        {"noext", "<?xml version", "text/xml; charset=utf-8"},
        {"noext", std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
        {"noext", std::string("ab\0cd", 5), "application/octet-stream"},
        {"noext", "", "text/plain; charset=utf-8"},
        {"dir.d/noext", "plain", "text/plain; charset=utf-8"},
    };
    for (const auto& row : rows) EXPECT_EQ(content_type_of(row.name, row.head), row.type) << row.name << " " << row.head;
}

}  // namespace
}  // namespace velmorad::router
