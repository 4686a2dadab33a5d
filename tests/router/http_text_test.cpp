// HTTP text: the Date of every answer, the three date forms, dot segments, and requests whose framing is
// ambiguous.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velmorad::router {
namespace {

TEST_F(EngineTest, EveryAnswerIsDated) {
    const auto now = std::time(nullptr);
    for (const std::string target : {"/api/v1/", "/", "/assets/app.js", "/api/v1/tpcm/%zz", "/api/v1"}) {
        auto r = get(target);
        ASSERT_NE(r.status, 0) << target << r.error;
        const auto date = parse_http_date(r.headers["date"]);
        ASSERT_TRUE(date.has_value()) << target << ": " << r.headers["date"];
        EXPECT_LT(std::abs(*date - now), 60) << target;
    }
}

TEST(HttpDates, TheThreeFormsAndNothingElse) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    struct Row {
        std::string text;
        std::optional<std::time_t> value;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thursday, 01-Jan-04 00:00:00 GMT", 1072915200},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_http_date(row.text), row.value) << row.text;
}

// The outcomes RFC 3986 (5.2.4) gives, and a ".." with nothing left to remove refused.
TEST(DotSegments, RemovedAsRfc3986DoesAndNeverAboveTheRoot) {
    struct Row {
        std::string in;
        std::optional<std::string> out;
    } rows[] = {
        {"/a/b/c/./../../g", "/a/g"},
        {"/assets/../assets/app.js", "/assets/app.js"},
        {"/x/../assets/app.js", "/assets/app.js"},
        {"/a/./b", "/a/b"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/.", "/"},
        {"/a/..", "/"},
        {"/", "/"},
        // Repeated slashes stay; ".." takes the empty segment between them like any other.
        {"//a//b", "//a//b"},
        {"/a//../b", "/a/b"},
        {"//..", "/"},
        // Not dot segments.
        {"/a/...", "/a/..."},
        {"/a/..b/.c", "/a/..b/.c"},
        {"/a/b..", "/a/b.."},
        // Above the root.
        {"/..", std::nullopt},
        {"/../a", std::nullopt},
        {"/a/../..", std::nullopt},
        {"/a/../../b", std::nullopt},
        {"/./../a", std::nullopt},
        // Not a path from the root: no route takes it and nothing is served from it.
        {"*", "*"},
    };
    for (const auto& row : rows) {
        std::string path = row.in;
        const bool ok = remove_dot_segments(path);
        EXPECT_EQ(ok ? std::optional(path) : std::nullopt, row.out) << row.in;
    }
}

TEST_F(EngineTest, AmbiguousFramingAnswers400AndCloses) {
    auto& s = server();
    struct Row {
        std::string request, status_line, body;
    } rows[] = {
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400 ", "400 Bad Request\n"},
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400 ", "400 Bad Request\n"},
        {"GET /api/v1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "400 Bad Request\n"},
        {"GET /api/v1/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", "400 Bad Request\n"},
        // The sound forms next to them.
        {"POST /api/v1/tpcm/set-basis HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 200 ", "2"},
        {"GET /api/v1/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", R"({"echo":"GET /api/v1/"})"},
    };
    for (const auto& row : rows) {
        RawTlsClient client(s.port());
        client.send(row.request);
        // read_all ends only when the server closes: a 400 must end the connection.
        const std::string answer = client.read_all(10s);
        EXPECT_TRUE(answer.starts_with(row.status_line)) << row.request << "\n---\n" << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + row.body)) << row.request << "\n---\n" << answer;
        EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer;
    }
}

}  // namespace
}  // namespace velmorad::router
