// The request log and recovery layers: the log line of every answered request, its form, lines that stay
// whole on a shared pipe, and handlers that throw.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velmorad::router {
namespace {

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

// A request refused before it reaches a route (its size, its framing, its request line or its target) is
// answered all the same, and so has its line: with what of the method and target could be read.
TEST_F(EngineTest, RequestsRefusedBeforeRoutingAreLoggedToo) {
    auto& s = server();
    struct Row {
        std::string request;
        std::string status, logged;
    } rows[] = {
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", "413",
         "POST /api/v1/tpcm/set-basis"},
        {"GET /api/v1/?x=1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", "431",
         "GET /api/v1/?x=1"},
        {"GET /api/v1/ HTTP/1.1\r\n\r\n", "400", "GET /api/v1/"},
        {"BREW /pot HTTP/9.x\r\nHost: x\r\n\r\n", "400", "BREW /pot"},
        {"GET /api/v1/tpcm/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400", "GET /api/v1/tpcm/%zz"},
        {"GET /assets/../../secret.txt?y=2 HTTP/1.1\r\nHost: x\r\n\r\n", "400", "GET /assets/../../secret.txt?y=2"},
        {"GET /%2e%2e/%0a HTTP/1.1\r\nHost: x\r\n\r\n", "400", "GET /%2e%2e/%0a"},
    };
    for (const auto& row : rows) {
        RawTlsClient client(s.port());
        capture_stdout();
        client.send(row.request);
        const std::string answer = client.read_all(10s);
        const std::string out = captured_stdout();
        const std::string what = row.request.substr(0, 60);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + row.status + " ")) << what << "\n---\n" << answer;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << what << "\n" << out;
        EXPECT_NE(out.find(" | " + row.status + " | "), std::string::npos) << what << "\n" << out;
        EXPECT_TRUE(out.ends_with("       127.0.0.1 | " + row.logged + "\n")) << what << "\n" << out;
    }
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

}  // namespace
}  // namespace velmorad::router
