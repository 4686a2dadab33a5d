// The server in a process with few descriptors: the connection limit follows from them, and failing to
// accept for want of a descriptor is the limit reached too; a newcomer is served in place of the
// connection that has waited longest between requests, on whichever I/O loop that one lives.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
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

// limited_server with kDescriptors descriptors, and the port it listens on.
struct LimitedServer {
    LimitedServer() : process(command(), [] {
        testing_support::ProcessOptions how;
        how.in = testing_support::Stdin::pipe;
        return how;
    }()) {
        if (!process.waitForErr("\n", 20s)) return;
        const auto at = process.err().find("port ");
        if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoul(process.err().substr(at + 5)));
    }
    std::vector<std::string> command() {
        testing::make_certificate(dir);
        // Larger than what the kernel's socket buffers of both ends take in, so that a reader that has
        // stalled keeps the file open.
        dir.write("static/assets/big.bin", std::string(32u << 20, 'b'));
        dir.write("static/assets/app.js", "console.log(1)");
        return {VELMORAD_BINARY_DIR "/tests/router/limited_server", std::to_string(kDescriptors), dir.file("cert.pem"),
                dir.file("key.pem"), dir.file("static")};
    }
    // Ends the server, which must end well.
    void end() {
        process.type("x");
        process.closeInput();
        const auto status = process.waitExit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(testing_support::exitCode(*status), 0) << process.err();
    }

    testing::TempDir dir;
    ChildProcess process;
    std::uint16_t port = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// The undefined-behaviour checker looks at memory through a pipe of its own before it trusts a vtable; with
// every descriptor taken that fails, and it reports the first virtual call of a new type as a fault. The
// normal and the thread-checking builds run these tests.
#define SKIP_WITH_ADDRESS_CHECKER() GTEST_SKIP() << "the address and undefined-behaviour checkers need descriptors of their own"
#else
#define SKIP_WITH_ADDRESS_CHECKER() (void)0
#endif

TEST(DescriptorLimit, OutOfDescriptorsTheConnectionWaitingLongestMakesRoom) {
    SKIP_WITH_ADDRESS_CHECKER();
    LimitedServer limited;
    ASSERT_NE(limited.port, 0) << limited.process.err();
    const auto port = limited.port;
    auto& server = limited.process;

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
    limited.end();
}

// Readers that stall in the middle of a large file, as many as the server takes in: each holds its
// socket and the file. The connection limit leaves room for both, so every one of them that is taken in
// gets the file, and once one leaves, a newcomer's file opens too.
TEST(DescriptorLimit, ReadersOfAFileUpToTheLimitLeaveRoomForTheirFiles) {
    SKIP_WITH_ADDRESS_CHECKER();
    LimitedServer limited;
    ASSERT_NE(limited.port, 0) << limited.process.err();
    std::vector<std::unique_ptr<testing::KeptAliveClient>> readers;
    for (int i = 0; i < kDescriptors; ++i) {
        auto c = std::make_unique<testing::KeptAliveClient>(limited.port);
        // One the server does not take in waits for a place, and its request with it.
        const int status = c->get_head("/assets/big.bin", 3s);
        if (status == 0) break;
        EXPECT_EQ(status, 200) << "reader " << i;
        readers.push_back(std::move(c));
    }
    std::printf("%zu readers taken in\n", readers.size());
    ASSERT_GE(readers.size(), 2u);
    readers.back().reset();
    testing::KeptAliveClient newcomer(limited.port);
    EXPECT_EQ(newcomer.get("/assets/app.js", 20s), 200);
    readers.clear();
    limited.end();
}

// When accepting fails for want of a descriptor, a newcomer closes the connection that has waited longest;
// once a connection has ended by itself, the next newcomer is tried first and closes nobody.
TEST(DescriptorLimit, AfterRunningOutANewcomerTakesADescriptorThatCameFree) {
    SKIP_WITH_ADDRESS_CHECKER();
    LimitedServer limited;
    ASSERT_NE(limited.port, 0) << limited.process.err();
    // Connections that each end by themselves later, one before each newcomer.
    constexpr int kRounds = 4;
    std::vector<std::unique_ptr<testing::KeptAliveClient>> leaving, ours;
    for (int i = 0; i <= kRounds; ++i) {
        leaving.push_back(std::make_unique<testing::KeptAliveClient>(limited.port));
        ASSERT_EQ(leaving.back()->get("/hello"), 200);
    }
    limited.process.type("f");
    ASSERT_TRUE(limited.process.waitForErr("filled", 20s)) << limited.process.err();

    ours.push_back(std::make_unique<testing::KeptAliveClient>(limited.port));
    EXPECT_EQ(newcomer_status(*ours.back()), 200);
    EXPECT_TRUE(leaving.front()->ended(10s)) << "the connection waiting longest makes room";
    leaving.erase(leaving.begin());

    for (int round = 0; round < kRounds; ++round) {
        // Its connection ends, and its descriptor comes free.
        EXPECT_TRUE(leaving.back()->leave());
        leaving.pop_back();
        limited.process.type("w");
        ASSERT_TRUE(limited.process.waitForErr("free " + std::to_string(round + 1) + "\n", 20s));
        ours.push_back(std::make_unique<testing::KeptAliveClient>(limited.port));
        EXPECT_EQ(newcomer_status(*ours.back()), 200);
        std::this_thread::sleep_for(100ms);
        for (const auto& c : ours) EXPECT_FALSE(c->ended()) << "closed although a descriptor had come free";
        for (const auto& c : leaving) EXPECT_FALSE(c->ended()) << "closed although a descriptor had come free";
    }
    limited.end();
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

// Once every descriptor but one is taken (connections sending a large file hold two each; the rest of the
// process may hold others), a newcomer's connection is accepted but the file it asks for cannot be
// opened. That is no missing file: the answer is the file or 503 with Retry-After, never 404 and never the index page in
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

    // Readers stalled in a large file hold a connection and a file each, below the connection limit.
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back(std::make_unique<SlowReader>(port, "/assets/big"));
        ASSERT_TRUE(readers.back()->head.starts_with("HTTP/1.1 200 ")) << readers.back()->head;
        ASSERT_NE(readers.back()->head.find("Content-Length: " + std::to_string(kBig) + "\r\n"), std::string::npos)
            << readers.back()->head;
    }
    // Another part of the process takes every descriptor, then gives back as many as wanted: with two a
    // newcomer's connection and its file both fit, with one only the connection does.
    server.type("f");
    ASSERT_TRUE(server.waitForErr("filled\n", 20s)) << server.err();
    int given_back = 0;
    const auto leave_free = [&](int wanted) {
        for (; given_back < wanted; ++given_back) {
            server.type("r");
            ASSERT_TRUE(testing_support::eventually([&] { return free_descriptors() > given_back; }, 20s));
        }
        ASSERT_EQ(free_descriptors(), wanted);
    };

    struct Row {
        std::string target, body;
    } rows[] = {{"/assets/app.js", app}, {"/favicon.ico", icon}, {"/", kIndex}, {"/assets/missing.js", kIndex}};
    int unavailable = 0;
    for (const int free : {1, 2}) {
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
