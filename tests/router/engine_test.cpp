// The route table on loopback: dispatch, redirects, the fallback, handlers that go on in a pool, and
// serving without pools.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velmorad::router {
namespace {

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

// Dot segments, also encoded ones, are gone before a route is chosen: a path names what it names after
// them, and one that climbs above the root is refused.
TEST_F(EngineTest, DotSegmentsAreRemovedBeforeRouting) {
    struct Row {
        std::string target;
        long status;
        std::string body;
    } rows[] = {
        {"/assets/../assets/app.js", 200, "console.log(1)"},
        {"/x/../assets/app.js", 200, "console.log(1)"},
        {"/assets/%2e%2e/assets/app.js", 200, "console.log(1)"},
        {"/assets/sub/..%2fapp.js", 200, "console.log(1)"},
        {"/assets/sub/.%2E/notes?x=1", 200, "just words"},
        {"/assets/sub/.", 200, "sub index"},
        {"/api/v1/tpcm/../", 200, R"({"echo":"GET /api/v1/"})"},
        {"/api/v1/tpcm/./", 200, "{}"},
        {"/assets/..", 200, kIndex},
        {"/assets/../secret.txt", 200, kIndex},
        // Repeated slashes are still not merged.
        {"//api/v1/./", 200, kIndex},
        {"/..", 400, "400 Bad Request\n"},
        {"/../secret.txt", 400, "400 Bad Request\n"},
        {"/assets/../../secret.txt", 400, "400 Bad Request\n"},
        {"/%2e%2e/secret.txt", 400, "400 Bad Request\n"},
        {"/assets/%2E%2E%2f%2e%2e/static/secret.txt", 400, "400 Bad Request\n"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target);
        EXPECT_EQ(r.status, row.status) << row.target << r.error;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
    // The trailing-slash rules apply to the path without its dot segments.
    auto moved = get("/api/./v1");
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.headers["location"], "/api/v1/");
}

TEST_F(EngineTest, RoutesMatchTheDecodedPath) {
    auto r = get("/api/v1/%74pcm/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(get("/api/v1/tpcm/%zz").status, 400);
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

}  // namespace
}  // namespace velmorad::router
