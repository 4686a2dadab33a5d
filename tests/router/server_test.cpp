// The server: IPv6, sending without delay, the connection limit, the port, and the failures that end
// serving.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "tests/testing/wait.hpp"

namespace velmorad::router {
namespace {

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
    // The option is set by the server's thread right after the system call that accepted: it may come a
    // moment after the descriptor is there, never after the first answer.
    int flag = 0;
    EXPECT_TRUE(testing_support::eventually([&] {
        socklen_t len = sizeof flag;
        return ::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &flag, &len) == 0 && flag != 0;
    }));
    ::close(client);
}

// At the limit a newcomer is served in place of the connection that has waited longest between requests,
// whenever that connection was opened; one whose request a handler is working on, or whose request is
// still coming in, is never chosen, and neither is one that has not had its first answer (it ends by its
// own time-outs). One loop, so that "began to wait" follows the order of the test's steps.
TEST_F(EngineTest, AtTheConnectionLimitTheLongestWaitingConnectionMakesRoom) {
    ServerOptions options;
    options.max_connections = 6;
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
    testing::KeptAliveClient handshaken(s.port());  // answered nothing yet either
    ASSERT_EQ(b.get("/api/v1/tpcm/"), 200);
    ASSERT_EQ(a.get("/api/v1/tpcm/"), 200);
    // Waiting longest since an answer: b, then a; silent and handshaken had none; the busy ones are older
    // than all.

    const auto served_within = [&](testing::KeptAliveClient& c) {
        const auto start = std::chrono::steady_clock::now();
        const int status = c.get("/api/v1/tpcm/", 10s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("newcomer served after %lld ms\n", static_cast<long long>(took.count()));
        return status;
    };
    testing::KeptAliveClient first(s.port());
    EXPECT_EQ(served_within(first), 200);
    EXPECT_TRUE(b.ended(10s));
    EXPECT_FALSE(a.ended());
    testing::KeptAliveClient second(s.port());
    EXPECT_EQ(served_within(second), 200);
    EXPECT_TRUE(a.ended(10s));
    // Those without an answer are passed over: first, answered before second came, is next in line.
    testing::KeptAliveClient third(s.port());
    EXPECT_EQ(served_within(third), 200);
    EXPECT_TRUE(first.ended(10s));
    EXPECT_FALSE(second.ended());
    EXPECT_FALSE(testing::closed_by_peer(silent, 0ms));
    EXPECT_EQ(handshaken.get("/api/v1/tpcm/"), 200);
    ::close(silent);
    // The busy connections, the oldest of all, were never chosen.
    // (Had it been chosen, it would have been closed before the newcomers were answered.)
    EXPECT_FALSE(ended_by_server(stalled.stream.next_layer().native_handle()));
    release_.set_value();
    const auto late = busy.get();
    EXPECT_EQ(late.status, 200) << late.error;
    EXPECT_EQ(late.body, "\"late\"");
}

// Fills every place with a kept-alive connection that has had its answer; newcomers then come, and each
// one closes exactly one connection, whether they come one after another or all at once, on whichever of
// several loops. Every newcomer is answered and no place is left empty.
TEST_F(EngineTest, AtTheConnectionLimitEachNewcomerClosesExactlyOneConnection) {
    constexpr std::size_t kPlaces = 6;
    ServerOptions options;
    options.max_connections = kPlaces;
    options.io_threads = 8;
    auto& s = server(options);
    struct Row {
        const char* how;
        std::size_t newcomers;
        bool at_once;
    } rows[] = {{"one after another", 40, false}, {"all at once", 2, true}, {"all at once", 12, true}};
    std::vector<std::unique_ptr<testing::KeptAliveClient>> clients;
    for (std::size_t i = 0; i < kPlaces; ++i) {
        clients.push_back(std::make_unique<testing::KeptAliveClient>(s.port()));
        ASSERT_EQ(clients.back()->get("/api/v1/tpcm/"), 200);
    }
    std::size_t ended_before = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.how) + ", " + std::to_string(row.newcomers) + " newcomers");
        const std::size_t first = clients.size();
        for (std::size_t i = 0; i < row.newcomers; ++i) {
            clients.push_back(std::make_unique<testing::KeptAliveClient>(s.port()));
            if (!row.at_once) {
                EXPECT_EQ(clients.back()->get("/api/v1/tpcm/", 20s), 200) << "newcomer " << i;
            }
        }
        if (row.at_once) {
            std::vector<std::future<int>> answers;
            for (std::size_t i = first; i < clients.size(); ++i) {
                answers.push_back(std::async(std::launch::async, [&c = *clients[i]] { return c.get("/api/v1/tpcm/", 20s); }));
            }
            for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].get(), 200) << "newcomer " << i;
        }
        // A place made for nobody would be made just after the last newcomer came in.
        std::this_thread::sleep_for(300ms);
        std::size_t ended = 0;
        for (const auto& c : clients) ended += c->ended() ? 1 : 0;
        std::printf("%s: %zu newcomers, %zu connections closed\n", row.how, row.newcomers, ended - ended_before);
        EXPECT_EQ(ended - ended_before, row.newcomers) << "connections closed";
        ended_before = ended;
    }
    // The places held are all in use: every connection still open answers.
    std::size_t open = 0;
    for (const auto& c : clients) {
        if (c->ended()) continue;
        ++open;
        EXPECT_EQ(c->get("/api/v1/tpcm/"), 200);
    }
    EXPECT_EQ(open, kPlaces);
}

// Clients that keep every place busy and reconnect at once when their connection is closed: a newcomer
// still gets in, one place at a time, and is answered within the time-outs, since a connection that has
// not had its first answer is never closed to make room.
TEST_F(EngineTest, BusyReconnectingClientsDoNotKeepANewcomerOut) {
    constexpr int kPlaces = 4;
    ServerOptions options;
    options.max_connections = kPlaces;
    options.io_threads = 4;
    auto& s = server(options);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < kPlaces; ++i) {
        busy.emplace_back([&] {
            auto c = std::make_unique<testing::KeptAliveClient>(s.port());
            while (!stop) {
                if (c->get("/api/v1/tpcm/", 5s) != 200) c = std::make_unique<testing::KeptAliveClient>(s.port());
            }
        });
    }
    int served = 0;
    for (int i = 0; i < 15; ++i) {
        const auto r = get("/api/v1/");
        served += r.status == 200 ? 1 : 0;
        EXPECT_EQ(r.status, 200) << "newcomer " << i << ": " << r.error;
    }
    std::printf("newcomers served: %d of 15\n", served);
    stop = true;
    for (auto& t : busy) t.join();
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

}  // namespace
}  // namespace velmorad::router
