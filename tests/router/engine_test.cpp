// The HTTPS engine on loopback with a real TLS client: dispatch, redirects, the fallback, static files,
// the layers, limits and time-outs, and the failures that end serving.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "https_fixture.hpp"
#include "tests/testing/free_port.hpp"
#include "velmorad/router/file_reads.hpp"
#include "velmorad/router/http_text.hpp"
#include "velmorad/router/layers.hpp"
#include "velmorad/router/static_files.hpp"
#include "velmorad/support/stdout_lines.hpp"

namespace velmorad::router {
namespace {

using namespace std::chrono_literals;
using testing::HttpResult;
using testing::fetch;
using testing::Fetch;

// Standard output as the test sees it: request-log lines reach it through a writer thread, so the capture
// starts after the lines of earlier requests are out and ends after the lines of this test's are.
void capture_stdout() {
    stdout_lines::flush();
    ::testing::internal::CaptureStdout();
}

std::string captured_stdout() {
    stdout_lines::flush();
    return ::testing::internal::GetCapturedStdout();
}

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

// Stands in for a disk under the server's file reads: the read numbered `stall_at` (counted from 1 since
// the last stall_read) waits until released.
class SlowDisk {
public:
    void stall_read(int stall_at) {
        std::lock_guard lock(mu_);
        stall_at_ = stall_at;
        reads_ = 0;
        stalled_ = released_ = false;
    }
    void before_read() {
        std::unique_lock lock(mu_);
        if (++reads_ != stall_at_) return;
        stalled_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool wait_stalled(std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [this] { return stalled_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    int stall_at_ = 0;
    int reads_ = 0;
    bool stalled_ = false;
    bool released_ = false;
};

// Bytes that differ from one position to the next (no period a part size could hide behind).
std::string random_bytes(std::size_t size) {
    std::mt19937 gen(7);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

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
        ServeStatic(engine_, "/assets", static_dir + "/assets");
        ServeFile(engine_, "/favicon.ico", static_dir + "/favicon.ico");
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
        // Answers a bad body where it runs and hands the rest to the device pool, as a chip route does.
        engine_.Handle("POST", "/two-step", [this](Context& ctx) {
            if (ctx.request().body.empty()) return ctx.Json(400, R"({"error":"EOF"})");
            ctx.Continue(Dispatch::device, [this](Context& rest) {
                ++rests_run_;
                if (rest.request().body == "boom") throw std::runtime_error("boom in the rest");
                rest.Json(200, "\"" + rest.request().body + "\"");
            });
            if (ctx.request().body == "fail first") throw std::runtime_error("boom before the rest");
        });
        engine_.NoRoute([static_dir](Context& ctx) { serve_file(ctx, static_dir + "/index.html"); });
    }

    void TearDown() override { pretend_cold_cache({}); }

    HttpResult get(const std::string& target, Fetch how = {}) { return fetch(server().url(target), how); }

    testing::RunningServer& server(ServerOptions options = {}) {
        if (!server_) server_ = std::make_unique<testing::RunningServer>(engine_, dir_, options);
        return *server_;
    }

    // A server whose file reads go through disk_.
    testing::RunningServer& server_on_slow_disk(ServerOptions options = {}) {
        options.before_file_read = [this] { disk_.before_read(); };
        return server(options);
    }

    testing::TempDir dir_;
    Engine engine_;
    std::atomic<bool> entered_{false};
    std::atomic<int> rests_run_{0};
    std::promise<void> release_;
    SlowDisk disk_;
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
    capture_stdout();
    for (const auto& row : rows) {
        auto r = get(row.target, with(row.method));
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.target;
        EXPECT_EQ(r.headers["location"], row.location) << row.method << " " << row.target;
    }
    // Redirects are answered in front of the layers: no request-log line.
    EXPECT_EQ(captured_stdout(), "");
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
    capture_stdout();
    auto r = get("/api/v1/?q=1&r=2");
    get("/no/such/page", with("PUT", "x"));
    get("/forged%0aFAKE%20LINE");
    const std::string out = captured_stdout();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"echo":"GET /api/v1/"})");
    EXPECT_NE(out.find("| 200 |"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1 | GET /api/v1/?q=1&r=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1 | PUT /no/such/page\n"), std::string::npos) << out;
    // A line break decoded from the path cannot start a line of its own.
    EXPECT_NE(out.find("GET /forged\\x0aFAKE LINE\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

// Standard output of a service is often a pipe (a journal, a log collector) that other code of the process
// prints to as well, through the C library's stream. A request-log line must come out whole: not spliced into
// a line printed meanwhile, and not mixed with another request's line when it is longer than the pipe writes
// at once.
TEST_F(EngineTest, RequestLogLinesStayWholeOnAPipeSharedWithOtherOutput) {
    server();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    stdout_lines::flush();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    std::string out;
    std::thread reader([&out, fd = ends[0]] {
        char chunk[1024];
        ssize_t n;
        // A slow reader keeps the pipe full, so long writes are taken in pieces.
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ::close(fd);
    });
    std::atomic<bool> done{false};
    std::thread printer([&done] {
        for (int i = 0; !done; ++i) std::printf("other output, line %d\n", i);
    });
    const std::string query(9000, 'q');
    constexpr int kClients = 4, kEach = 10;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) answered += get("/api/v1/?" + query).status == 200 ? 1 : 0;
        });
    }
    for (auto& t : clients) t.join();
    done = true;
    printer.join();
    stdout_lines::flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    reader.join();

    ASSERT_EQ(answered, kClients * kEach);
    const std::string request_tail = " 127.0.0.1 | GET /api/v1/?" + query;
    int request_lines = 0, broken = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = out.substr(begin, end - begin);
        if (line.starts_with("other output, line ") &&
            line.find_first_not_of("0123456789", 19) == std::string::npos && line.size() > 19) {
            continue;
        }
        if (line.size() > request_tail.size() && line.ends_with(request_tail) && line.starts_with("20") &&
            line.find("other") == std::string::npos && std::count(line.begin(), line.end(), '|') == 4) {
            ++request_lines;
            continue;
        }
        if (++broken <= 3) ADD_FAILURE() << "a line is not whole: " << line.substr(0, 200);
    }
    EXPECT_EQ(begin, out.size()) << "the output ends in the middle of a line";
    EXPECT_EQ(request_lines, kClients * kEach);
    EXPECT_EQ(broken, 0);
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

// A handler that hands its rest on: the answer comes from whichever part gave it, the recovery layer covers
// the rest too, and each request still gets exactly one request-log line.
TEST_F(EngineTest, AHandlerThatContinuesElsewhereAnswersOnceThroughTheLayers) {
    server();
    capture_stdout();
    ::testing::internal::CaptureStderr();
    auto early = get("/two-step", with("POST"));
    auto rest = get("/two-step", with("POST", "ok"));
    auto boom = get("/two-step", with("POST", "boom"));
    // A first step that fails after handing its rest on: the request failed, its rest must not run.
    auto failed_first = get("/two-step", with("POST", "fail first"));
    const std::string report = ::testing::internal::GetCapturedStderr();
    const std::string out = captured_stdout();
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.body, R"({"error":"EOF"})");
    EXPECT_EQ(rest.status, 200);
    EXPECT_EQ(rest.body, "\"ok\"");
    EXPECT_EQ(boom.status, 500);
    EXPECT_NE(report.find("boom in the rest"), std::string::npos) << report;
    EXPECT_EQ(failed_first.status, 500);
    EXPECT_NE(report.find("boom before the rest"), std::string::npos) << report;
    EXPECT_EQ(rests_run_.load(), 2);
    for (const char* status : {"| 400 |", "| 200 |", "| 500 |"}) EXPECT_NE(out.find(status), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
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

// A synchronous TLS client that sends bytes exactly as given and reads what comes back.
struct RawTlsClient {
    boost::asio::io_context ioc;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream{ioc, ctx};

    // receive_buffer: the socket's receive buffer in bytes (0: the system's), set before connecting so
    // that the window stays small.
    explicit RawTlsClient(std::uint16_t port, int receive_buffer = 0) {
        auto& socket = stream.next_layer();
        socket.open(boost::asio::ip::tcp::v4());
        if (receive_buffer != 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        stream.handshake(boost::asio::ssl::stream_base::client);
    }
    void send(const std::string& bytes) { boost::asio::write(stream, boost::asio::buffer(bytes)); }
    // Everything until the server ends the connection, or until nothing came for `quiet`.
    std::string read_all(std::chrono::seconds quiet) {
        timeval tv{static_cast<time_t>(quiet.count()), 0};
        ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buf[16384];
        boost::system::error_code ec;
        while (!ec) out.append(buf, stream.read_some(boost::asio::buffer(buf), ec));
        return out;
    }
};

// Sends the start of a request and then stalls.
struct StalledClient : RawTlsClient {
    explicit StalledClient(std::uint16_t port) : RawTlsClient(port) {
        send("POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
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

// The file times, headers and bytes below are those HTTP defines for a file of ten bytes last changed
// on Sun, 06 Nov 1994 08:49:37 GMT (784111777 seconds after the epoch).
TEST_F(EngineTest, StaticFilesAnswerConditionalAndRangeRequests) {
    const std::string notes = (dir_.path() / "static/assets/notes").string();
    const timespec times[2] = {{784111777, 0}, {784111777, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), times, 0), 0);
    const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Row {
        std::string method;
        std::vector<std::string> headers;
        long status;
        std::string body, content_range;
    } rows[] = {
        {"GET", {}, 200, "just words", ""},
        {"GET", {"If-Modified-Since: " + modified}, 304, "", ""},
        {"GET", {"If-Modified-Since: Sunday, 06-Nov-94 08:49:38 GMT"}, 304, "", ""},
        {"HEAD", {"If-Modified-Since: Sun Nov  6 08:49:37 1994"}, 304, "", ""},
        {"GET", {"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, 200, "just words", ""},
        {"GET", {"If-Modified-Since: yesterday"}, 200, "just words", ""},
        {"GET", {"If-Modified-Since: " + http_date(std::time(nullptr) - 60)}, 304, "", ""},
        // A date later than the server's clock is no validator: the client cannot have had the file then.
        {"GET", {"If-Modified-Since: " + http_date(std::time(nullptr) + 24 * 3600)}, 200, "just words", ""},
        {"HEAD", {"If-Modified-Since: " + http_date(std::time(nullptr) + 24 * 3600)}, 200, "", ""},
        {"GET", {"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT"}, 200, "just words", ""},
        // No entity tags are given, so If-None-Match cannot match and If-Modified-Since is not used.
        {"GET", {"If-None-Match: \"x\"", "If-Modified-Since: " + modified}, 200, "just words", ""},
        {"GET", {"Range: bytes=0-3"}, 206, "just", "bytes 0-3/10"},
        {"GET", {"Range: bytes=5-"}, 206, "words", "bytes 5-9/10"},
        {"GET", {"Range: bytes=-3"}, 206, "rds", "bytes 7-9/10"},
        {"GET", {"Range: bytes=8-100"}, 206, "ds", "bytes 8-9/10"},
        {"GET", {"Range: bytes=10-"}, 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
        {"GET", {"Range: bytes=-0"}, 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
        {"GET", {"Range: bytes=0-1,4-5"}, 200, "just words", ""},
        {"GET", {"Range: lines=0-1"}, 200, "just words", ""},
        {"GET", {"Range: bytes=3-1"}, 200, "just words", ""},
        {"GET", {"Range: bytes=0-3", "If-Range: " + modified}, 206, "just", "bytes 0-3/10"},
        {"GET", {"Range: bytes=0-3", "If-Range: Mon, 07 Nov 1994 08:49:37 GMT"}, 200, "just words", ""},
        {"HEAD", {"Range: bytes=0-3"}, 200, "", ""},
    };
    for (const auto& row : rows) {
        Fetch how = with(row.method);
        how.headers = row.headers;
        auto r = get("/assets/notes", how);
        const std::string what = row.method + " " + (row.headers.empty() ? "" : row.headers.front());
        EXPECT_EQ(r.status, row.status) << what << r.error;
        EXPECT_EQ(r.body, row.body) << what;
        EXPECT_EQ(r.headers["content-range"], row.content_range) << what;
        EXPECT_EQ(r.headers["last-modified"], modified) << what;
        if (row.status == 206) {
            EXPECT_EQ(r.headers["content-length"], std::to_string(row.body.size())) << what;
        }
    }
    EXPECT_EQ(get("/assets/notes", with("HEAD")).headers["accept-ranges"], "bytes");

    // A file changed within the last second may change again under the same Last-Modified, so that date
    // cannot vouch for a partial answer: the whole file comes instead.
    // (Dated a little ahead, so that a slow machine cannot let the second pass before the request.)
    const std::time_t soon = std::time(nullptr) + 30;
    const timespec just_now[2] = {{soon, 0}, {soon, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), just_now, 0), 0);
    Fetch resumed;
    resumed.headers = {"Range: bytes=0-3", "If-Range: " + get("/assets/notes").headers["last-modified"]};
    auto fresh = get("/assets/notes", resumed);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, "just words");

    // The API knows nothing of ranges or file times.
    Fetch ranged;
    ranged.headers = {"Range: bytes=0-1", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"};
    auto api = get("/api/v1/tpcm/", ranged);
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(api.body, "{}");
    EXPECT_EQ(api.headers.count("last-modified"), 0u);
    EXPECT_EQ(api.headers.count("accept-ranges"), 0u);
}

// A file's name followed by a slash names nothing (the request falls back to the index page); a
// directory's name followed by a slash names the directory.
TEST_F(EngineTest, AFileNameFollowedByASlashNamesNothing) {
    const struct Row {
        std::string target, body;
    } rows[] = {
        {"/assets/app.js", "console.log(1)"},
        {"/assets/app.js/", kIndex},
        {"/assets/app.js/.", kIndex},
        {"/assets/app.js//", kIndex},
        {"/assets/notes/", kIndex},
        {"/assets/sub/app.js/", kIndex},
        {"/assets/sub/", "sub index"},
        {"/assets/sub/.", "sub index"},
        {"/assets/sub/index.html/", kIndex},
        {"/assets/./app.js", "console.log(1)"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target);
        EXPECT_EQ(r.status, 200) << row.target << r.error;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
}

TEST_F(EngineTest, EveryAnswerIsDated) {
    const auto now = std::time(nullptr);
    for (const std::string target : {"/api/v1/", "/", "/assets/app.js", "/api/v1/tpcm/%zz", "/api/v1"}) {
        auto r = get(target);
        ASSERT_NE(r.status, 0) << target << r.error;
        const auto date = parse_http_date(r.headers["date"]);
        ASSERT_TRUE(date.has_value()) << target << ": " << r.headers["date"];
        EXPECT_LT(std::abs(*date - now), 60) << target;
    }
}

TEST(HttpDates, TheThreeFormsAndNothingElse) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    struct Row {
        std::string text;
        std::optional<std::time_t> value;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thursday, 01-Jan-04 00:00:00 GMT", 1072915200},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_http_date(row.text), row.value) << row.text;
}

TEST(ByteRanges, OneRangeIsAPartEverythingElseTheWholeFile) {
    using K = ByteRange::Kind;
    constexpr auto huge = "99999999999999999999999";
    struct Row {
        std::string header;
        std::uint64_t size;
        K kind;
        std::uint64_t first, length;
    } rows[] = {
        {"bytes=0-0", 10, K::part, 0, 1},
        {"bytes=0-9", 10, K::part, 0, 10},
        {"bytes=9-", 10, K::part, 9, 1},
        {"BYTES=2-4", 10, K::part, 2, 3},
        {"bytes=-20", 10, K::part, 0, 10},
        {std::string("bytes=2-") + huge, 10, K::part, 2, 8},
        {std::string("bytes=") + huge + "-", 10, K::unsatisfiable, 0, 0},
        {"bytes=10-11", 10, K::unsatisfiable, 0, 0},
        {"bytes=-0", 10, K::unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::unsatisfiable, 0, 0},
        {"bytes=-5", 0, K::unsatisfiable, 0, 0},
        {"", 10, K::whole, 0, 0},
        {"bytes=", 10, K::whole, 0, 0},
        {"bytes=-", 10, K::whole, 0, 0},
        {"bytes=a-b", 10, K::whole, 0, 0},
        {"bytes=+1-2", 10, K::whole, 0, 0},
        {"bytes=5-2", 10, K::whole, 0, 0},
        {"bytes=0-1,3-4", 10, K::whole, 0, 0},
        {"pages=0-1", 10, K::whole, 0, 0},
    };
    for (const auto& row : rows) {
        const ByteRange r = byte_range(row.header, row.size);
        EXPECT_EQ(r.kind, row.kind) << row.header << " of " << row.size;
        if (row.kind == K::part) {
            EXPECT_EQ(r.first, row.first) << row.header;
            EXPECT_EQ(r.length, row.length) << row.header;
        }
    }
}

TEST_F(EngineTest, StaticFilesStayBelowTheFolderAndAreRegularFiles) {
    const auto assets = dir_.path() / "static/assets";
    std::filesystem::create_symlink("../secret.txt", assets / "escape");
    std::filesystem::create_symlink("/etc", assets / "etc");
    std::filesystem::create_symlink(dir_.path() / "static", assets / "up");
    std::filesystem::create_symlink("app.js", assets / "alias.js");
    std::filesystem::create_symlink("sub", assets / "sub-alias");
    ASSERT_EQ(::mkfifo((assets / "pipe").c_str(), 0600), 0);
    std::filesystem::remove(dir_.path() / "static/favicon.ico");
    ASSERT_EQ(::mkfifo((dir_.path() / "static/favicon.ico").c_str(), 0600), 0);
    struct Row {
        std::string target;
        long status;
        std::string body;
    } rows[] = {
        // A link that leaves the folder names nothing: the index page answers, as for a missing file.
        {"/assets/escape", 200, kIndex},
        {"/assets/etc/passwd", 200, kIndex},
        {"/assets/up/secret.txt", 200, kIndex},
        // Links that stay inside are followed.
        {"/assets/alias.js", 200, "console.log(1)"},
        {"/assets/sub-alias/", 200, "sub index"},
        // A FIFO would wait for a writer; it is no file to serve.
        {"/assets/pipe", 404, "404 page not found\n"},
        {"/favicon.ico", 404, "404 page not found\n"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target);
        EXPECT_EQ(r.status, row.status) << row.target << r.error;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
}

TEST_F(EngineTest, AmbiguousFramingAnswers400AndCloses) {
    auto& s = server();
    struct Row {
        std::string request, status_line, body;
    } rows[] = {
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400 ", "400 Bad Request\n"},
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400 ", "400 Bad Request\n"},
        {"GET /api/v1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "400 Bad Request\n"},
        {"GET /api/v1/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", "400 Bad Request\n"},
        // The sound forms next to them.
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 200 ", "2"},
        {"GET /api/v1/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", R"({"echo":"GET /api/v1/"})"},
    };
    for (const auto& row : rows) {
        RawTlsClient client(s.port());
        client.send(row.request);
        // read_all ends only when the server closes: a 400 must end the connection.
        const std::string answer = client.read_all(10s);
        EXPECT_TRUE(answer.starts_with(row.status_line)) << row.request << "\n---\n" << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + row.body)) << row.request << "\n---\n" << answer;
        EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer;
    }
}

TEST_F(EngineTest, WriteTimeOutCountsStallsNotTheWholeAnswer) {
    // Larger than what the kernel's socket buffers of both ends take in.
    const std::size_t size = 24u << 20;
    dir_.write("static/assets/big.bin", std::string(size, 'b'));
    ServerOptions options;
    options.write_timeout = 1s;
    auto& s = server(options);

    // A reader slower than size / write_timeout, but one that keeps reading, gets everything.
    Fetch slow;
    slow.max_recv_speed = 8 << 20;
    auto r = get("/assets/big.bin", slow);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body.size(), size);

    // One that stops reading is cut off.
    RawTlsClient stalled(s.port(), 64 * 1024);
    stalled.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(3s);
    EXPECT_LT(stalled.read_all(10s).size(), size);
}

// Whether this kernel opens and reads a file from memory without waiting (RESOLVE_CACHED, RWF_NOWAIT);
// where it cannot, every file is served from the pool.
bool files_from_memory(const std::string& file) {
    Fd fd(open_cached(AT_FDCWD, file.c_str(), O_RDONLY | O_CLOEXEC, 0));
    char first = 0;
    return fd.get() >= 0 && read_cached(fd.get(), {&first, 1}, 0) == 1;
}

// A file read that waits for the disk holds a worker, never the I/O thread: with a single I/O thread, the
// API still answers while it waits. Nothing is in memory here (reads that must not wait give nothing), so
// the first read of an answer (all of a small file), the later parts of a large one and the file of an
// answer made on the I/O thread are all read in the pool. With the only worker held, a HEAD of another
// file waits for it when opening the file would wait too, and is answered on the I/O thread when the name
// is in memory.
TEST_F(EngineTest, AFileReadWaitingForTheDiskHoldsNoIOThread) {
    const std::string big = random_bytes((3u << 20) + 123);
    dir_.write("static/assets/big.bin", big);
    engine_.Handle("GET", "/made-on-the-io-thread", [this](Context& ctx) { serve_file(ctx, dir_ / "static/index.html"); });
    ServerOptions options;
    options.io_threads = 1;
    options.workers = 1;
    auto& s = server_on_slow_disk(options);
    struct Row {
        std::string target;
        int stalled_read;
        std::string body;
    } rows[] = {
        {"/assets/app.js", 1, "console.log(1)"},
        {"/", 1, kIndex},  // the fallback
        {"/favicon.ico", 1, std::string("\0\0\1\0", 4) + "icon"},
        {"/made-on-the-io-thread", 1, kIndex},
        {"/assets/big.bin", 1, big},
        {"/assets/big.bin", 2, big},
        {"/assets/big.bin", 4, big},
    };
    const bool names_from_memory = files_from_memory(dir_ / "static/assets/app.js");
    for (const bool opens_wait : {true, false}) {
        if (!opens_wait && !names_from_memory) continue;
        pretend_cold_cache({.opens_wait = opens_wait, .read_limit = 0});
        for (const auto& row : rows) {
            const std::string what = row.target + " stalled at read " + std::to_string(row.stalled_read) +
                                     (opens_wait ? ", opens wait" : ", names in memory");
            disk_.stall_read(row.stalled_read);
            auto waiting = std::async(std::launch::async, [&] { return fetch(s.url(row.target)); });
            ASSERT_TRUE(disk_.wait_stalled(10s)) << what;
            auto api = std::async(std::launch::async, [&] { return fetch(s.url("/api/v1/tpcm/")); });
            // Headers only, and the type comes from the name: nothing of the file is read.
            auto other_file = std::async(std::launch::async, [&] { return fetch(s.url("/assets/app.js"), with("HEAD")); });
            const bool api_answered = api.wait_for(5s) == std::future_status::ready;
            const bool file_answered = other_file.wait_for(opens_wait ? 200ms : 5s) == std::future_status::ready;
            disk_.release();
            EXPECT_TRUE(api_answered) << what << ": the API waited for the disk";
            EXPECT_EQ(api.get().status, 200) << what;
            EXPECT_EQ(file_answered, !opens_wait) << what;
            EXPECT_EQ(other_file.get().headers["content-length"], "14") << what;
            const HttpResult file = waiting.get();
            EXPECT_EQ(file.status, 200) << what << file.error;
            EXPECT_TRUE(file.body == row.body) << what << ": " << file.body.size() << " bytes";
        }
    }
}

// Files in memory need no worker at all: with the only worker held by a waiting handler, they are opened,
// looked at and read on the I/O thread, the later parts of a large one included.
TEST_F(EngineTest, FilesInMemoryAreServedWithoutAWorker) {
    const std::string big = random_bytes((3u << 20) + 123);
    dir_.write("static/assets/big.bin", big);
    if (!files_from_memory(dir_ / "static/assets/big.bin")) GTEST_SKIP() << "this kernel cannot read without waiting";
    std::atomic<int> pool_reads{0};
    ServerOptions options;
    options.workers = 1;
    options.before_file_read = [&pool_reads] { ++pool_reads; };
    auto& s = server(options);
    auto held = std::async(std::launch::async, [&] { return fetch(s.url("/slow")); });
    while (!entered_) std::this_thread::sleep_for(5ms);
    Fetch ranged;
    ranged.headers = {"Range: bytes=1000-300000"};
    struct Row {
        std::string target;
        Fetch how;
        long status;
        std::string body;
    } rows[] = {
        {"/assets/app.js", {}, 200, "console.log(1)"},
        {"/assets/notes", {}, 200, "just words"},  // its type is told from its first bytes
        {"/", {}, 200, kIndex},                   // the fallback
        {"/favicon.ico", {}, 200, std::string("\0\0\1\0", 4) + "icon"},
        {"/assets/sub/", {}, 200, "sub index"},
        {"/assets/big.bin", {}, 200, big},
        {"/assets/big.bin", ranged, 206, big.substr(1000, 299001)},
    };
    bool released = false;
    for (const auto& row : rows) {
        auto answer = std::async(std::launch::async, [&] { return fetch(s.url(row.target), row.how); });
        const bool answered = answer.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(answered) << row.target << ": waited for the worker";
        if (!answered && !released) {
            release_.set_value();
            released = true;
        }
        const HttpResult got = answer.get();
        EXPECT_EQ(got.status, row.status) << row.target << got.error;
        EXPECT_TRUE(got.body == row.body) << row.target << ": " << got.body.size() << " bytes";
    }
    if (!released) release_.set_value();
    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(pool_reads, 0);
}

// Whatever the kernel has in memory, an answer is the same bytes. A name not in memory is opened in the
// pool; content not in memory is read there, and a read on the I/O thread that gave part of a piece goes
// on in the pool from where it stopped.
TEST_F(EngineTest, FilesNotInMemoryAreServedWholeFromThePool) {
    const std::string big = random_bytes((3u << 20) + 123);
    dir_.write("static/assets/big.bin", big);
    std::atomic<int> pool_reads{0};
    ServerOptions options;
    options.before_file_read = [&pool_reads] { ++pool_reads; };
    auto& s = server(options);
    // One connection, answers back to back: every way a file is answered, the date aside.
    const auto exchange = [&] {
        RawTlsClient client(s.port());
        client.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /assets/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-300000\r\n\r\n"
                    "HEAD /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /assets/notes HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answers = client.read_all(10s);
        for (auto at = answers.find("\r\nDate: "); at != std::string::npos; at = answers.find("\r\nDate: ", at)) {
            answers.erase(at, answers.find("\r\n", at + 2) - at);
        }
        return answers;
    };
    const std::string warm = exchange();
    ASSERT_TRUE(warm.ends_with("\r\n\r\n" + kIndex)) << warm.size() << " bytes";
    for (const ColdCache cold : {ColdCache{true, 0}, ColdCache{false, 0}, ColdCache{false, 1000}}) {
        const std::string what = std::string(cold.opens_wait ? "opens wait" : "names in memory") + ", reads give " +
                                 std::to_string(cold.read_limit) + " bytes";
        pretend_cold_cache(cold);
        pool_reads = 0;
        const HttpResult whole = fetch(s.url("/assets/big.bin"));
        EXPECT_EQ(whole.status, 200) << what << whole.error;
        EXPECT_TRUE(whole.body == big) << what << ": " << whole.body.size() << " bytes";
        EXPECT_GT(pool_reads, 0) << what;
        HttpResult notes = fetch(s.url("/assets/notes"));
        EXPECT_EQ(notes.body, "just words") << what;
        EXPECT_EQ(notes.headers["content-type"], "text/plain; charset=utf-8") << what;
        EXPECT_TRUE(exchange() == warm) << what;
    }
}

// A large file goes out part by part, each read once the peer took the last: a slow reader still gets every
// byte in order, a range spanning several parts gets exactly its bytes, and the next answer on the same
// connection follows the file's last byte.
TEST_F(EngineTest, ALargeFileArrivesWholeAtAnyPace) {
    const std::string big = random_bytes((3u << 20) + 123);
    dir_.write("static/assets/big.bin", big);
    auto& s = server();

    Fetch slow;
    slow.max_recv_speed = 4 << 20;
    auto whole = fetch(s.url("/assets/big.bin"), slow);
    EXPECT_EQ(whole.status, 200) << whole.error;
    EXPECT_EQ(whole.headers["content-length"], std::to_string(big.size()));
    EXPECT_TRUE(whole.body == big) << whole.body.size() << " bytes";

    // From within the first 64 KiB to past 256 KiB: whatever the part size, the range spans parts.
    Fetch ranged;
    ranged.headers = {"Range: bytes=1000-300000"};
    auto part = fetch(s.url("/assets/big.bin"), ranged);
    EXPECT_EQ(part.status, 206) << part.error;
    EXPECT_EQ(part.headers["content-range"], "bytes 1000-300000/" + std::to_string(big.size()));
    EXPECT_TRUE(part.body == big.substr(1000, 299001)) << part.body.size() << " bytes";

    RawTlsClient client(s.port(), 64 * 1024);
    client.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /assets/notes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answers = client.read_all(10s);
    const auto first_end = answers.find("\r\n\r\n") + 4;
    ASSERT_GE(answers.size(), first_end + big.size());
    EXPECT_TRUE(answers.compare(first_end, big.size(), big) == 0);
    const std::string second = answers.substr(first_end + big.size());
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 200);
    EXPECT_TRUE(second.ends_with("\r\n\r\njust words")) << second.substr(0, 200);
}

// A file that shrinks while it is sent cannot give the bytes its Content-Length promised. Sending fewer and
// going on would make the client read the next answer as the rest of this one: the connection ends
// instead, after no more than the bytes that were really in the file.
TEST_F(EngineTest, AFileThatShrinksWhileSentEndsTheConnection) {
    const std::string big = random_bytes((3u << 20) + 123);
    auto& s = server_on_slow_disk();
    // Reads without waiting give nothing (every read is the pool's) or a part of each piece (the pool reads
    // the rest).
    for (const auto& [read_limit, shrinks_before_read] :
         {std::pair{0, 1}, {0, 2}, {0, 4}, {1000, 1}, {1000, 2}, {1000, 4}}) {
        pretend_cold_cache({.read_limit = static_cast<std::size_t>(read_limit)});
        const std::string what = "shrinks before read " + std::to_string(shrinks_before_read) + ", reads give " +
                                 std::to_string(read_limit) + " bytes";
        dir_.write("static/assets/big.bin", big);
        disk_.stall_read(shrinks_before_read);
        RawTlsClient client(s.port());
        client.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/tpcm/ HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(disk_.wait_stalled(10s)) << what;
        std::filesystem::resize_file(dir_.path() / "static/assets/big.bin", 1000);
        disk_.release();
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = client.read_all(10s);
        // read_all returned because the server closed, not because nothing came for a while.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << what;
        if (shrinks_before_read == 1) {
            // Nothing was sent yet; nothing is.
            EXPECT_EQ(answer, "") << what << answer.substr(0, 200);
            continue;
        }
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos);
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_LT(body.size(), big.size()) << what;
        EXPECT_TRUE(big.starts_with(body)) << what << ": the bytes sent are not the file's";
    }
}

// The server runs in this process, so its end of a connection can be looked at directly.
int server_side_of(int client_fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len);
    for (int attempt = 0; attempt < 500; ++attempt) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in6 peer{};
            socklen_t plen = sizeof peer;
            if (fd == client_fd || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
            const auto port = peer.sin6_family == AF_INET6 ? peer.sin6_port
                              : reinterpret_cast<sockaddr_in*>(&peer)->sin_port;
            if (port == local.sin_port) return fd;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

TEST_F(EngineTest, AcceptedConnectionsSendWithoutDelay) {
    const int client = testing::connect_tcp(server().port());
    ASSERT_GE(client, 0);
    const int accepted = server_side_of(client);
    ASSERT_GE(accepted, 0);
    int flag = 0;
    socklen_t len = sizeof flag;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &flag, &len), 0);
    EXPECT_NE(flag, 0);
    ::close(client);
}

// At the limit a newcomer is served in place of the connection that has waited longest between requests
// (or for its first byte), whenever that connection was opened; one whose request a handler is working
// on, or whose request is still coming in, is never chosen. One loop, so that "began to wait" follows the
// order of the test's steps.
TEST_F(EngineTest, AtTheConnectionLimitTheLongestWaitingConnectionMakesRoom) {
    ServerOptions options;
    options.max_connections = 5;
    options.io_threads = 1;
    auto& s = server(options);
    auto busy = std::async(std::launch::async, [&] { return get("/slow"); });
    while (!entered_) std::this_thread::sleep_for(1ms);
    StalledClient stalled(s.port());  // in the middle of its request
    // Without reading: what the server sent after the handshake may still wait there.
    const auto ended_by_server = [](int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    testing::KeptAliveClient a(s.port()), b(s.port());
    ASSERT_EQ(a.get("/api/v1/tpcm/"), 200);
    const int silent = testing::connect_tcp(s.port());  // never sends a byte
    ASSERT_GE(server_side_of(silent), 0);
    ASSERT_EQ(b.get("/api/v1/tpcm/"), 200);
    ASSERT_EQ(a.get("/api/v1/tpcm/"), 200);
    // Waiting longest: silent (since it came), then b, then a; the busy ones are older than all.

    const auto served_within = [&](testing::KeptAliveClient& c) {
        const auto start = std::chrono::steady_clock::now();
        const int status = c.get("/api/v1/tpcm/", 10s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("newcomer served after %lld ms\n", static_cast<long long>(took.count()));
        return status;
    };
    testing::KeptAliveClient first(s.port());
    EXPECT_EQ(served_within(first), 200);
    EXPECT_TRUE(testing::closed_by_peer(silent, 10s));
    EXPECT_FALSE(b.ended());
    testing::KeptAliveClient second(s.port());
    EXPECT_EQ(served_within(second), 200);
    EXPECT_TRUE(b.ended(10s));
    EXPECT_FALSE(a.ended());
    EXPECT_EQ(a.get("/api/v1/tpcm/"), 200);
    ::close(silent);
    // The busy connections, the oldest of all, were never chosen.
    // (Had it been chosen, it would have been closed before the newcomers were answered.)
    EXPECT_FALSE(ended_by_server(stalled.stream.next_layer().native_handle()));
    release_.set_value();
    const auto late = busy.get();
    EXPECT_EQ(late.status, 200) << late.error;
    EXPECT_EQ(late.body, "\"late\"");
}

// Without pools (run_layers) the steps run in turn where they are called, with the same outcome as in pools.
TEST(Recovery, WithoutPoolsARestRunsInTurnAndAFailedStepDropsIt) {
    Request request;
    request.method = "POST";
    request.path = "/two-step";
    int rests = 0;
    const auto handing_on = [&rests](bool fail_first) {
        return [&rests, fail_first](Context& ctx) {
            ctx.Json(202, "\"first\"");
            ctx.Continue(Dispatch::device, [&rests](Context& rest) {
                ++rests;
                rest.Json(200, "\"rest\"");
            });
            if (fail_first) throw std::runtime_error("boom before the rest");
        };
    };
    ::testing::internal::CaptureStderr();
    capture_stdout();
    const Reply ok = run_layers(handing_on(false), request);
    const Reply failed = run_layers(handing_on(true), request);
    ::testing::internal::GetCapturedStderr();
    captured_stdout();
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(std::get<std::string>(ok.body), "\"rest\"");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(rests, 1);
}

TEST(Recovery, ReportEscapesThePathAsTheRequestLogDoes) {
    Request request;
    request.method = "GET";
    request.path = "/x\nFAKE\x1b[31m";
    ::testing::internal::CaptureStderr();
    capture_stdout();
    const Reply reply = run_layers([](Context&) -> void { throw std::runtime_error("boom"); }, request);
    const std::string report = ::testing::internal::GetCapturedStderr();
    captured_stdout();
    EXPECT_EQ(reply.status, 500u);
    EXPECT_NE(report.find("GET /x\\x0aFAKE\\x1b[31m\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("\nFAKE"), std::string::npos) << report;
}

// The columns of the request log. A duration prints as "{:.3f}" prints the quotient in floating point, so
// a remainder exactly half way between two thousandths goes the way the binary value of the quotient
// lies: 1.2345 is stored as 1.23449999..., 3.0015 as 3.00150000...06, and 1.0625 is exact and rounds to
// the even digit.
TEST(RequestLog, LineColumnsAndDurations) {
    struct Row {
        std::int64_t ns;
        unsigned status;
        std::string client, method, path, query, line;
    } rows[] = {
        {0, 200, "127.0.0.1", "GET", "/", "", " | 200 |          0ns |       127.0.0.1 | GET /\n"},
        {999, 404, "::1", "PUT", "/x", "a=1", " | 404 |        999ns |             ::1 | PUT /x?a=1\n"},
        {1'000, 200, "10.0.0.1", "GET", "/", "", " | 200 |      1.000µs |        10.0.0.1 | GET /\n"},
        {123'456, 200, "", "GET", "/", "", " | 200 |    123.456µs |                 | GET /\n"},
        {999'999, 200, "", "GET", "/", "", " | 200 |    999.999µs |                 | GET /\n"},
        {1'234'567, 200, "", "GET", "/", "", " | 200 |      1.235ms |                 | GET /\n"},
        {1'234'500, 200, "", "GET", "/", "", " | 200 |      1.234ms |                 | GET /\n"},
        {3'001'500, 200, "", "GET", "/", "", " | 200 |      3.002ms |                 | GET /\n"},
        {1'062'500, 200, "", "GET", "/", "", " | 200 |      1.062ms |                 | GET /\n"},
        {999'999'600, 200, "", "GET", "/", "", " | 200 |   1000.000ms |                 | GET /\n"},
        {61'234'567'890, 500, "", "POST", "/", "", " | 500 |      61.235s |                 | POST /\n"},
        {2'000'000'000'000'000, 200, "", "GET", "/", "", " | 200 | 2000000.000s |                 | GET /\n"},
        {5, 7, "2001:db8::1:2:3:4", "GET", "/a\x1b[31m\n", "q=\r", " |   7 |          5ns | 2001:db8::1:2:3:4 | GET /a\\x1b[31m\\x0a?q=\\x0d\n"},
    };
    for (const auto& row : rows) {
        Request request;
        request.method = row.method;
        request.path = row.path;
        request.query = row.query;
        request.client = row.client;
        std::string line;
        format_request_log(line, request, row.status, std::chrono::nanoseconds(row.ns));
        // "2026/12/17 04:03:31" first.
        ASSERT_GT(line.size(), 19u) << row.ns;
        EXPECT_EQ(line[4], '/') << line;
        EXPECT_EQ(line[13], ':') << line;
        EXPECT_EQ(line.substr(19), row.line) << row.ns;
    }
}

// A route that runs in a pool answers from there, one on the I/O thread answers where it runs: on one
// connection, requests sent all at once still get one answer each, in the order they were sent.
TEST_F(EngineTest, AnswersFromPoolsAndFromTheIoThreadArriveOnceAndInOrder) {
    struct Step {
        std::string request, body;
    } steps[] = {
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "3"},
        {"GET /api/v1/tpcm/ HTTP/1.1\r\nHost: x\r\n\r\n", "{}"},
        {"POST /two-step HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", "\"ok\""},
        {"POST /two-step HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", R"({"error":"EOF"})"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", kIndex},
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "5"},
        {"GET /api/v1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", R"({"echo":"GET /api/v1/"})"},
    };
    server();
    for (int round = 0; round < 20; ++round) {
        RawTlsClient client(server().port());
        std::string all;
        for (const auto& step : steps) all += step.request;
        capture_stdout();
        client.send(all);
        // The last request asks for the connection to end, so everything has come once it has.
        const std::string answer = client.read_all(10s);
        const std::string log = captured_stdout();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::ssize(steps)) << log;
        std::vector<std::string> bodies;
        for (std::size_t at = 0; at < answer.size();) {
            const std::size_t head_end = answer.find("\r\n\r\n", at);
            const std::size_t length_at = answer.find("Content-Length: ", at);
            ASSERT_NE(head_end, std::string::npos) << answer;
            ASSERT_LT(length_at, head_end) << answer;
            const std::size_t length = std::stoul(answer.substr(length_at + 16));
            bodies.push_back(answer.substr(head_end + 4, length));
            at = head_end + 4 + length;
        }
        std::vector<std::string> expected;
        for (const auto& step : steps) expected.push_back(step.body);
        ASSERT_EQ(bodies, expected) << "round " << round;
    }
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

TEST(ServerFailures, BindAndCertificateFailuresEndServingAndCloseTheSocket) {
    testing::TempDir dir;
    testing::make_certificate(dir);
    dir.write("garbage.pem", "not a certificate");
    // A valid certificate or key followed by blank lines up to one byte beyond 1 MiB.
    for (const char* name : {"cert.pem", "key.pem"}) {
        std::string padded = testing_support::readFile(dir / name);
        padded.resize((std::size_t{1} << 20) + 1, '\n');
        dir.write(std::string("big_") + name, padded);
    }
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
    const std::string port = std::to_string(testing_support::freePort());

    const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    const std::string missing = dir.file("missing.pem"), garbage = dir.file("garbage.pem");
    const std::string bigCert = dir.file("big_cert.pem"), bigKey = dir.file("big_key.pem");
    const std::string tooLarge = ": file too large (more than 1048576 bytes)";
    struct Row {
        std::string port, cert, key, error;
    } rows[] = {
        {"abc", cert, key, "listen tcp :abc: invalid port"},
        {"99999", cert, key, "listen tcp :99999: invalid port"},
        {" 80", cert, key, "listen tcp : 80: invalid port"},
        {taken, cert, key, "listen tcp :" + taken + ": bind: address already in use"},
        {port, missing, key, "open " + missing + ": no such file or directory"},
        {port, cert, missing, "open " + missing + ": no such file or directory"},
        {port, garbage, key, "tls: failed to load certificate " + garbage},
        {port, cert, garbage, "tls: failed to load private key " + garbage},
        {port, bigCert, key, "read " + bigCert + tooLarge},
        {port, cert, bigKey, "read " + bigKey + tooLarge},
    };
    for (const auto& row : rows) {
        Server server(engine);
        bool listening = false;
        // A server that does start is stopped at once, so that the row fails instead of serving for ever.
        auto served = server.ListenAndServeTLS(row.port, row.cert, row.key, [&](std::uint16_t) {
            listening = true;
            server.Stop();
        });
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
