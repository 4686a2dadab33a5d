// The server in a process with few descriptors: the connection limit follows from them, and failing to
// accept for want of a descriptor is the limit reached too; a newcomer is served in place of the
// connection that has waited longest between requests, on whichever I/O loop that one lives.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "tests/testing/child_process.hpp"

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
        dir.write("assets/big.bin", std::string(32u << 20, 'b'));
        dir.write("assets/app.js", "console.log(1)");
        return {VELMORAD_BINARY_DIR "/tests/router/limited_server", std::to_string(kDescriptors), dir.file("cert.pem"),
                dir.file("key.pem"), dir.file("assets")};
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

}  // namespace
}  // namespace velmorad::router
