// The server in a process that runs out of descriptors before it reaches its connection limit: failing
// to accept for want of a descriptor is the limit reached, and a newcomer is served in place of the
// connection that has waited longest between requests, on whichever I/O loop that one lives.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "https_fixture.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/log_line.hpp"
#include "tests/testing/wait.hpp"

namespace velmorad::router {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

// Room for a few dozen connections beside what the server holds anyway.
constexpr int kDescriptors = 64;

// The status of a GET on a new connection and how long it took to come, shown for the record.
int newcomer_status(testing::KeptAliveClient& c) {
    const auto start = std::chrono::steady_clock::now();
    const int status = c.get("/hello", 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("newcomer answered %d after %lld ms\n", status, static_cast<long long>(took.count()));
    return status;
}

TEST(DescriptorLimit, OutOfDescriptorsTheConnectionWaitingLongestMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker looks at memory through a pipe of its own before it trusts a vtable;
    // with every descriptor taken that fails, and it reports the first virtual call of a new type as a
    // fault. The normal and the thread-checking builds run this test.
    GTEST_SKIP() << "the address and undefined-behaviour checkers need descriptors of their own";
#endif
    testing::TempDir dir;
    testing::make_certificate(dir);
    testing_support::ProcessOptions how;
    how.in = testing_support::Stdin::pipe;
    ChildProcess server({VELMORAD_BINARY_DIR "/tests/router/limited_server", std::to_string(kDescriptors),
                         dir.file("cert.pem"), dir.file("key.pem")},
                        how);
    ASSERT_TRUE(server.waitForErr("\n", 20s)) << server.err();
    const auto at = server.err().find("port ");
    ASSERT_NE(at, std::string::npos) << server.err();
    const auto port = static_cast<std::uint16_t>(std::stoul(server.err().substr(at + 5)));

    // The oldest connection, busy in a handler all along: never a candidate.
    testing::KeptAliveClient busy(port);
    auto held_answer = std::async(std::launch::async, [&] { return busy.get("/hold", 120s); });

    // Kept-alive connections, each having made a request, are added until one of those held ends: the
    // server ran out of descriptors (what else it holds for a moment may make that come a little sooner
    // or later), and the newcomer it could not take otherwise made room. Returns which one ended.
    std::vector<std::unique_ptr<testing::KeptAliveClient>> held;
    const auto add_until_one_ends = [&]() -> std::size_t {
        for (int i = 0; i < 2 * kDescriptors; ++i) {
            auto c = std::make_unique<testing::KeptAliveClient>(port);
            if (!c->connected()) break;
            const int status = held.empty() ? c->get("/hello") : newcomer_status(*c);
            EXPECT_EQ(status, 200) << "newcomer " << i;
            if (status != 200) break;
            std::size_t ended = held.size();
            for (std::size_t j = 0; j < held.size() && ended == held.size(); ++j) {
                if (held[j] && held[j]->ended()) ended = j;
            }
            held.push_back(std::move(c));
            if (ended != held.size() - 1) return ended;
        }
        return held.size();
    };
    EXPECT_EQ(add_until_one_ends(), 0u) << "not the connection that had waited longest";
    EXPECT_EQ(held_answer.wait_for(0s), std::future_status::timeout) << "the busy connection was ended";
    ASSERT_GE(held.size(), 3u);
    held[0].reset();  // its descriptor here is of no more use

    // Waiting is counted from the last answer, not from the connection's start.
    ASSERT_EQ(held[1]->get("/hello"), 200);
    EXPECT_EQ(add_until_one_ends(), 2u) << "not the connection that had waited longest";
    EXPECT_EQ(held[1]->get("/hello"), 200);

    server.type("x");
    EXPECT_EQ(held_answer.get(), 200);
    server.closeInput();
    const auto status = server.waitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(testing_support::exitCode(*status), 0) << server.err();
}

// The descriptors a process holds now below `limit`: one it inherited above its limit takes no place.
int descriptors_of(pid_t pid, int limit) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        if (std::stoi(entry.path().filename().string()) < limit) ++n;
    }
    return n;
}

// Asks for a file far larger than the socket buffers on a connection with a small receive window and
// reads only the answer's head: the server then holds the connection and the open file for as long as
// its write time-out allows.
struct SlowReader : RawTlsClient {
    SlowReader(std::uint16_t port, const std::string& target) : RawTlsClient(port, 4096) {
        send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        timeval tv{30, 0};
        ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        boost::system::error_code ec;
        while (!ec && head.find("\r\n\r\n") == std::string::npos) head.append(buf, stream.read_some(boost::asio::buffer(buf), ec));
    }
    std::string head;
};

// Connections that each send a large file take two descriptors; once they have taken all but one or
// two, a newcomer's connection is accepted but the file it asks for cannot be opened. That is no
// missing file: the answer is the file or 503 with Retry-After, never 404 and never the index page in
// place of an asset; and the failures are logged, at most once a second.
TEST(DescriptorLimit, AFileThatCannotBeOpenedForWantOfDescriptorsIsNeverAnsweredAsMissing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address and undefined-behaviour checkers need descriptors of their own";
#endif
    testing::TempDir dir;
    testing::make_certificate(dir);
    const std::string app = "console.log(1)";
    const std::string icon = std::string("\0\0\1\0", 4) + "icon";
    dir.write("static/index.html", kIndex);
    dir.write("static/favicon.ico", icon);
    dir.write("static/assets/app.js", app);
    constexpr std::uintmax_t kBig = 256u << 20;  // sparse: no disk, and far more than any socket buffer
    dir.write("static/assets/big", "");
    std::filesystem::resize_file(dir.path() / "static/assets/big", kBig);
    testing_support::ProcessOptions how;
    how.in = testing_support::Stdin::pipe;
    ChildProcess server({VELMORAD_BINARY_DIR "/tests/router/limited_server", std::to_string(kDescriptors),
                         dir.file("cert.pem"), dir.file("key.pem"), dir.file("static")},
                        how);
    ASSERT_TRUE(server.waitForErr("\n", 20s)) << server.err();
    const auto at = server.err().find("port ");
    ASSERT_NE(at, std::string::npos) << server.err();
    const auto port = static_cast<std::uint16_t>(std::stoul(server.err().substr(at + 5)));
    const auto free_descriptors = [&] { return kDescriptors - descriptors_of(server.pid(), kDescriptors); };
    const auto started = std::chrono::steady_clock::now();

    std::vector<std::unique_ptr<SlowReader>> readers;
    while (free_descriptors() >= 4) {
        readers.push_back(std::make_unique<SlowReader>(port, "/assets/big"));
        ASSERT_TRUE(readers.back()->head.starts_with("HTTP/1.1 200 ")) << readers.back()->head;
        ASSERT_NE(readers.back()->head.find("Content-Length: " + std::to_string(kBig) + "\r\n"), std::string::npos)
            << readers.back()->head;
    }
    ASSERT_GE(readers.size(), 10u);
    // Connections waiting between requests take one descriptor each and bring the free ones down to the
    // number wanted. At no free descriptor the listener may end one of them for the next newcomer, so the
    // number is set again before every request.
    std::vector<std::unique_ptr<testing::KeptAliveClient>> held;
    const auto leave_free = [&](int wanted) {
        for (int i = 0; i < 8 && free_descriptors() > wanted; ++i) {
            held.push_back(std::make_unique<testing::KeptAliveClient>(port));
            ASSERT_EQ(held.back()->get("/hello"), 200);
        }
        ASSERT_EQ(free_descriptors(), wanted);
    };

    struct Row {
        std::string target, body;
    } rows[] = {{"/assets/app.js", app}, {"/favicon.ico", icon}, {"/", kIndex}, {"/assets/missing.js", kIndex}};
    int unavailable = 0;
    for (const int free : {2, 1}) {
        for (const auto& row : rows) {
            const std::string what = row.target + " with " + std::to_string(free) + " descriptors free";
            ASSERT_NO_FATAL_FAILURE(leave_free(free)) << what;
            HttpResult r = fetch("https://127.0.0.1:" + std::to_string(port) + row.target);
            std::printf("%s: %ld\n", what.c_str(), r.status);
            if (r.status == 503) {
                ++unavailable;
                EXPECT_EQ(r.headers["retry-after"], "1") << what;
            } else {
                EXPECT_EQ(r.status, 200) << what << r.error;
                EXPECT_EQ(r.body, row.body) << what;
            }
            // The newcomer's connection ends with the fetch; the server lets it go before the next.
            ASSERT_TRUE(testing_support::eventually([&] { return free_descriptors() >= free; }, 20s)) << what;
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;

    readers.clear();
    held.clear();
    server.closeInput();
    const auto status = server.waitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(testing_support::exitCode(*status), 0) << server.err();
    // One line per second at most, however many answers failed in it.
    std::size_t lines = 0;
    for (std::size_t from = 0, end; (end = server.err().find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view line = std::string_view(server.err()).substr(from, end - from);
        if (testing_support::isLogLine(line) && line.find("503") != std::string_view::npos) ++lines;
    }
    std::printf("%d answers 503, %zu lines logged\n", unavailable, lines);
    if (unavailable > 0) {
        EXPECT_GE(lines, 1u) << server.err();
    }
    EXPECT_LE(lines, static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 1)
        << server.err();
}

}  // namespace
}  // namespace velmorad::router
