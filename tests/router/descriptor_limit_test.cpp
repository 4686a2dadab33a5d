// The server in a process that runs out of descriptors before it reaches its connection limit: failing
// to accept for want of a descriptor is the limit reached, and a newcomer is served in place of the
// connection that has waited longest between requests, on whichever I/O loop that one lives.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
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

}  // namespace
}  // namespace velmorad::router
