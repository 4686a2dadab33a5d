#pragma once
// What the engine's tests share: an engine shaped like the service's (static front end, a few API-like
// routes, the index fallback) served on loopback, a disk that can be made to stall, raw TLS clients that
// stall or read at their own pace, and standard output captured around the request log.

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

using namespace std::chrono_literals;
using testing::HttpResult;
using testing::fetch;
using testing::Fetch;

// Standard output as the test sees it: request-log lines reach it through a writer thread, so the capture
// starts after the lines of earlier requests are out and ends after the lines of this test's are.
inline void capture_stdout() {
    stdout_lines::flush();
    ::testing::internal::CaptureStdout();
}

inline std::string captured_stdout() {
    stdout_lines::flush();
    return ::testing::internal::GetCapturedStdout();
}

inline Fetch with(std::string method, std::string body = "") {
    Fetch f;
    f.method = std::move(method);
    f.body = std::move(body);
    f.send_body = !f.body.empty();
    return f;
}

// Short next to the defaults, yet long enough for a client's TLS handshake and request in a sanitizer
// build on a busy machine.
inline ServerOptions short_timeouts() {
    ServerOptions o;
    o.handshake_timeout = std::chrono::seconds(2);
    o.read_timeout = std::chrono::seconds(3);
    return o;
}

inline const std::string kIndex = "<!doctype html><title>front end</title>";
inline const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, '\0');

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
inline std::string random_bytes(std::size_t size) {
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

}  // namespace velmorad::router
