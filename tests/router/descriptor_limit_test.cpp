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

    // Kept-alive connections, each having made a request, until the server runs out of descriptors: the
    // first newcomer it cannot take otherwise ends the connection that has waited longest.
    std::vector<std::unique_ptr<testing::KeptAliveClient>> held;
    bool room_made = false;
    for (int i = 0; i < 2 * kDescriptors && !room_made; ++i) {
        auto c = std::make_unique<testing::KeptAliveClient>(port);
        ASSERT_TRUE(c->connected());
        ASSERT_EQ(held.empty() ? c->get("/hello") : newcomer_status(*c), 200) << "connection " << i;
        for (std::size_t j = 0; j < held.size(); ++j) {
            if (!held[j]->ended()) continue;
            EXPECT_EQ(j, 0u) << "a connection that had waited less was ended";
            room_made = true;
        }
        held.push_back(std::move(c));
    }
    ASSERT_TRUE(room_made) << "the server never ran out of descriptors";
    EXPECT_EQ(held_answer.wait_for(0s), std::future_status::timeout) << "the busy connection was ended";

    // Waiting is counted from the last answer, not from the connection's start.
    ASSERT_EQ(held[1]->get("/hello"), 200);
    testing::KeptAliveClient next(port);
    EXPECT_EQ(newcomer_status(next), 200);
    EXPECT_TRUE(held[2]->ended(10s));
    EXPECT_FALSE(held[1]->ended());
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
