// One connection: the body limit, slow clients and handlers that hold nobody else, the read and write
// time-outs, and a large file at any pace.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "tests/testing/wait.hpp"
#include "velmorad/support/caller.hpp"

namespace velmorad::router {
namespace {

TEST_F(EngineTest, BodyLimitIsOneMebibyte) {
    auto at_limit = get("/api/v1/tpcm/set-basis", with("POST", std::string(1 << 20, 'x')));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, std::to_string(1 << 20));
    auto over = get("/api/v1/tpcm/set-basis", with("POST", std::string((1 << 20) + 1, 'x')));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(get("/api/v1/tpcm/").status, 200);
}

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

// A client that shuts down its sending side after its request counts as gone, as with nginx's default:
// a chip request sees that its caller no longer waits (its command is not sent), and the log says 499.
// The answer still goes out on the half that is open.
TEST_F(EngineTest, AClientThatHalfClosesAfterItsRequestCountsAsGone) {
    engine_.Handle("POST", "/chip", [](Context& ctx) {
        ctx.Continue(Dispatch::device, [](Context& rest) {
            const bool gone = testing_support::eventually([] { return !caller::Waiting(); }, 10s);
            rest.Json(200, gone ? "\"gone\"" : "\"waiting\"");
        });
    });
    auto& s = server();
    RawTlsClient client(s.port());
    capture_stdout();
    client.send("POST /chip HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    client.stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    const std::string answer = client.read_all(20s);
    const std::string out = captured_stdout();
    EXPECT_TRUE(answer.ends_with("\r\n\r\n\"gone\"")) << answer;
    EXPECT_NE(out.find(" | 499 | "), std::string::npos) << out;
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

TEST_F(EngineTest, WriteTimeOutCountsStallsNotTheWholeAnswer) {
    // Larger than what the kernel's socket buffers of both ends take in.
    const std::size_t size = 24u << 20;
    dir_.write("static/assets/big.bin", std::string(size, 'b'));
    ServerOptions options;
    // Long enough that a reader on a busy machine never stalls that long by accident.
    options.write_timeout = 3s;
    auto& s = server(options);

    // A reader slower than size / write_timeout, but one that keeps reading, gets everything.
    Fetch slow;
    slow.max_recv_speed = 4 << 20;
    auto r = get("/assets/big.bin", slow);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body.size(), size);

    // One that stops reading is cut off.
    RawTlsClient stalled(s.port(), 64 * 1024);
    stalled.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(2 * options.write_timeout);
    EXPECT_LT(stalled.read_all(10s).size(), size);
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

}  // namespace
}  // namespace velmorad::router
