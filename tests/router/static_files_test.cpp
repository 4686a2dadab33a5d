// Static files: folders that keep requests inside, missing and unreadable files, conditional and range
// requests, names that end in a slash, and content types.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velmorad::router {
namespace {

// Fetches each row's target with GET and compares status, content type and body. The rows show
// that "." and "//" segments and a ".." that stays inside are resolved before lookup. A directory,
// with or without a trailing slash, serves its index.html ("sub index"). An empty directory
// answers 404 in plain text. A missing file under /assets gets the index page with 200, not a 404.
TEST_F(EngineTest, StaticFolderStaysInsideAndPicksTheContentType) {
    struct Row {
        std::string target;
        long status;
        std::string type;
        std::string body;
    } rows[] = {
        {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
        {"/assets/blob", 200, "image/png", kPng},
        {"/assets/page", 200, "text/html; charset=utf-8", "  <html><body>hi</body></html>"},
        {"/assets/notes", 200, "text/plain; charset=utf-8", "just words"},
        {"/assets/./notes", 200, "text/plain; charset=utf-8", "just words"},
        {"/assets//sub/../notes", 200, "text/plain; charset=utf-8", "just words"},
        {"/assets/sub/", 200, "text/html; charset=utf-8", "sub index"},
        {"/assets/sub", 200, "text/html; charset=utf-8", "sub index"},
        {"/assets/empty/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {"/assets/missing.js", 200, "text/html; charset=utf-8", kIndex},
        // Every way of climbing out names nothing outside the folder, so the index page answers.
        {"/assets/../secret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/%2e%2e/secret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/..%2fsecret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/sub/%2E%2E/%2E%2E/secret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/..%5csecret.txt", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/%00", 200, "text/html; charset=utf-8", kIndex},
        {"/favicon.ico", 200, "image/x-icon", std::string("\0\0\1\0", 4) + "icon"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target);
        // Each expectation streams the target, so a failure names the row that broke.
        EXPECT_EQ(r.status, row.status) << row.target;
        EXPECT_EQ(r.headers["content-type"], row.type) << row.target;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
    // HEAD sends no body but the same Content-Length as GET: "console.log(1)" is 14 bytes.
    auto head = get("/assets/app.js", with("HEAD"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-length"], "14");
}

// Removing index.html and favicon.ico leaves the fallback with nothing to serve. So "/", the
// favicon and a missing asset all end in the plain-text 404 instead of a 200.
TEST_F(EngineTest, MissingFrontEndFilesAnswer404) {
    std::filesystem::remove(dir_.path() / "static/index.html");
    std::filesystem::remove(dir_.path() / "static/favicon.ico");
    for (const std::string target : {"/", "/favicon.ico", "/assets/missing.js"}) {
        auto r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "404 page not found\n") << target;
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << target;
    }
}

TEST_F(EngineTest, UnreadableIndexAnswers403) {
    // Running as root, the server could still read the file and the test would see 200, so it is
    // skipped.
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the superuser";
    // With no permission bits the file exists but cannot be opened. The expected 403 keeps this
    // case apart from the 404 of a missing file.
    std::filesystem::permissions(dir_.path() / "static/index.html", std::filesystem::perms::none);
    EXPECT_EQ(get("/").status, 403);
}

// The file times, headers and bytes below are those HTTP defines for a file of ten bytes last changed
// on Sun, 06 Nov 1994 08:49:37 GMT (784111777 seconds after the epoch).
TEST_F(EngineTest, StaticFilesAnswerConditionalAndRangeRequests) {
    const std::string notes = (dir_.path() / "static/assets/notes").string();
    // times[0] is the access time and times[1] the modification time. Both are set, and flag 0
    // follows links. Every row below depends on this date, hence the ASSERT.
    const timespec times[2] = {{784111777, 0}, {784111777, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), times, 0), 0);
    // Every row, 304 and 416 included, must carry exactly this Last-Modified (checked at 114).
    const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Row {
        std::string method;
        std::vector<std::string> headers;
        long status;
        std::string body, content_range;
    } rows[] = {
        {"GET", {}, 200, "just words", ""},
        {"GET", {"If-Modified-Since: " + modified}, 304, "", ""},
        {"GET", {"If-Modified-Since: Sunday, 06-Nov-94 08:49:38 GMT"}, 304, "", ""},
        {"HEAD", {"If-Modified-Since: Sun Nov  6 08:49:37 1994"}, 304, "", ""},
        {"GET", {"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, 200, "just words", ""},
        {"GET", {"If-Modified-Since: yesterday"}, 200, "just words", ""},
        {"GET", {"If-Modified-Since: " + http_date(std::time(nullptr) - 60)}, 304, "", ""},
        // A date later than the server's clock is no validator: the client cannot have had the file then.
        {"GET", {"If-Modified-Since: " + http_date(std::time(nullptr) + 24 * 3600)}, 200, "just words", ""},
        {"HEAD", {"If-Modified-Since: " + http_date(std::time(nullptr) + 24 * 3600)}, 200, "", ""},
        {"GET", {"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT"}, 200, "just words", ""},
        // No entity tags are given, so If-None-Match cannot match and If-Modified-Since is not used.
        {"GET", {"If-None-Match: \"x\"", "If-Modified-Since: " + modified}, 200, "just words", ""},
        {"GET", {"Range: bytes=0-3"}, 206, "just", "bytes 0-3/10"},
        {"GET", {"Range: bytes=5-"}, 206, "words", "bytes 5-9/10"},
        {"GET", {"Range: bytes=-3"}, 206, "rds", "bytes 7-9/10"},
        {"GET", {"Range: bytes=8-100"}, 206, "ds", "bytes 8-9/10"},
        {"GET", {"Range: bytes=10-"}, 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
        {"GET", {"Range: bytes=-0"}, 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
        {"GET", {"Range: bytes=0-1,4-5"}, 200, "just words", ""},
        {"GET", {"Range: lines=0-1"}, 200, "just words", ""},
        {"GET", {"Range: bytes=3-1"}, 200, "just words", ""},
        {"GET", {"Range: bytes=0-3", "If-Range: " + modified}, 206, "just", "bytes 0-3/10"},
        {"GET", {"Range: bytes=0-3", "If-Range: Mon, 07 Nov 1994 08:49:37 GMT"}, 200, "just words", ""},
        {"HEAD", {"Range: bytes=0-3"}, 200, "", ""},
    };
    // Across the rows, the other date forms (RFC 850, asctime) are accepted. A date one second
    // later still gives 304, one second earlier gives 200, and an unparsable one is ignored. For
    // ranges of the ten bytes "just words", "-3" takes bytes 7-9 ("rds") and "8-100" is clipped to
    // 8-9. Two ranges, another unit or an inverted range give the whole file. A HEAD with Range
    // gets 200 with no body.
    for (const auto& row : rows) {
        Fetch how = with(row.method);
        how.headers = row.headers;
        auto r = get("/assets/notes", how);
        // Only the first header goes into the label, which is enough to tell the rows apart.
        const std::string what = row.method + " " + (row.headers.empty() ? "" : row.headers.front());
        EXPECT_EQ(r.status, row.status) << what << r.error;
        EXPECT_EQ(r.body, row.body) << what;
        EXPECT_EQ(r.headers["content-range"], row.content_range) << what;
        EXPECT_EQ(r.headers["last-modified"], modified) << what;
        // Content-Length is checked only for partial answers, where it must equal the part's size,
        // e.g. 4 for "just".
        if (row.status == 206) {
            EXPECT_EQ(r.headers["content-length"], std::to_string(row.body.size())) << what;
        }
    }
    // The server advertises byte ranges, which is what makes a client send Range at all.
    EXPECT_EQ(get("/assets/notes", with("HEAD")).headers["accept-ranges"], "bytes");

    // A file changed within the last second may change again under the same Last-Modified, so that date
    // cannot vouch for a partial answer: the whole file comes instead.
    // (Dated a little ahead, so that a slow machine cannot let the second pass before the request.)
    const std::time_t soon = std::time(nullptr) + 30;
    const timespec just_now[2] = {{soon, 0}, {soon, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), just_now, 0), 0);
    Fetch resumed;
    // The If-Range value is copied from the server's own Last-Modified, so it matches exactly.
    // Only the freshness rule can then turn the answer into 200.
    resumed.headers = {"Range: bytes=0-3", "If-Range: " + get("/assets/notes").headers["last-modified"]};
    auto fresh = get("/assets/notes", resumed);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, "just words");

    // The API knows nothing of ranges or file times.
    Fetch ranged;
    ranged.headers = {"Range: bytes=0-1", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"};
    // On a static file these headers would give a 206 of two bytes. A whole "{}" body shows the
    // API route ignores both.
    auto api = get("/api/v1/tpcm/", ranged);
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(api.body, "{}");
    EXPECT_EQ(api.headers.count("last-modified"), 0u);
    EXPECT_EQ(api.headers.count("accept-ranges"), 0u);
}

// A file's name followed by a slash names nothing (the request falls back to the index page); a
// directory's name followed by a slash names the directory.
TEST_F(EngineTest, AFileNameFollowedByASlashNamesNothing) {
    // "/assets/app.js/." gets the index page, although removing the dot alone would leave the
    // file's name. The trailing slash or dot after a file name still counts, while "/assets/sub/."
    // stays the directory.
    const struct Row {
        std::string target, body;
    } rows[] = {
        {"/assets/app.js", "console.log(1)"},
        {"/assets/app.js/", kIndex},
        {"/assets/app.js/.", kIndex},
        {"/assets/app.js//", kIndex},
        {"/assets/notes/", kIndex},
        {"/assets/sub/app.js/", kIndex},
        {"/assets/sub/", "sub index"},
        {"/assets/sub/.", "sub index"},
        {"/assets/sub/index.html/", kIndex},
        {"/assets/./app.js", "console.log(1)"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target);
        // A name that names nothing falls back to the index page, so every row expects 200.
        EXPECT_EQ(r.status, 200) << row.target << r.error;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
}

// byte_range(header, size) gives part with first and length, unsatisfiable, or whole. A suffix
// longer than the file ("-20" of 10) becomes the part 0, 10. An overlong end is clamped ("2-" huge
// → 2, 8), while an overlong start is unsatisfiable. With size 0, every range is unsatisfiable.
// The unit is matched without case, but "+1" and any malformed or multiple range fall back to
// whole.
TEST(ByteRanges, OneRangeIsAPartEverythingElseTheWholeFile) {
    using K = ByteRange::Kind;
    // 23 digits, more than any std::uint64_t holds, so parsing must not wrap.
    constexpr auto huge = "99999999999999999999999";
    struct Row {
        std::string header;
        std::uint64_t size;
        K kind;
        std::uint64_t first, length;
    } rows[] = {
        {"bytes=0-0", 10, K::part, 0, 1},
        {"bytes=0-9", 10, K::part, 0, 10},
        {"bytes=9-", 10, K::part, 9, 1},
        {"BYTES=2-4", 10, K::part, 2, 3},
        {"bytes=-20", 10, K::part, 0, 10},
        {std::string("bytes=2-") + huge, 10, K::part, 2, 8},
        {std::string("bytes=") + huge + "-", 10, K::unsatisfiable, 0, 0},
        {"bytes=10-11", 10, K::unsatisfiable, 0, 0},
        {"bytes=-0", 10, K::unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::unsatisfiable, 0, 0},
        {"bytes=-5", 0, K::unsatisfiable, 0, 0},
        {"", 10, K::whole, 0, 0},
        {"bytes=", 10, K::whole, 0, 0},
        {"bytes=-", 10, K::whole, 0, 0},
        {"bytes=a-b", 10, K::whole, 0, 0},
        {"bytes=+1-2", 10, K::whole, 0, 0},
        {"bytes=5-2", 10, K::whole, 0, 0},
        {"bytes=0-1,3-4", 10, K::whole, 0, 0},
        {"pages=0-1", 10, K::whole, 0, 0},
    };
    for (const auto& row : rows) {
        const ByteRange r = byte_range(row.header, row.size);
        EXPECT_EQ(r.kind, row.kind) << row.header << " of " << row.size;
        // first and length mean something only for a part, so other kinds skip them.
        if (row.kind == K::part) {
            EXPECT_EQ(r.first, row.first) << row.header;
            EXPECT_EQ(r.length, row.length) << row.header;
        }
    }
}

TEST_F(EngineTest, StaticFilesStayBelowTheFolderAndAreRegularFiles) {
    const auto assets = dir_.path() / "static/assets";
    // The relative target resolves to static/secret.txt, one level above the assets folder.
    std::filesystem::create_symlink("../secret.txt", assets / "escape");
    std::filesystem::create_symlink("/etc", assets / "etc");
    // An absolute link back to static, so up/secret.txt reaches a file outside the folder through
    // a path that looks inside.
    std::filesystem::create_symlink(dir_.path() / "static", assets / "up");
    // Both of these links resolve inside the folder and must still be served.
    std::filesystem::create_symlink("app.js", assets / "alias.js");
    std::filesystem::create_symlink("sub", assets / "sub-alias");
    // Opening a FIFO for reading blocks until a writer appears, so the server has to check the
    // file type before it reads.
    ASSERT_EQ(::mkfifo((assets / "pipe").c_str(), 0600), 0);
    std::filesystem::remove(dir_.path() / "static/favicon.ico");
    // The root-level favicon is replaced by a FIFO too. It answers 404 like the pipe in the
    // folder, not the index page a missing name gets.
    ASSERT_EQ(::mkfifo((dir_.path() / "static/favicon.ico").c_str(), 0600), 0);
    struct Row {
        std::string target;
        long status;
        std::string body;
    } rows[] = {
        // A link that leaves the folder names nothing: the index page answers, as for a missing file.
        {"/assets/escape", 200, kIndex},
        {"/assets/etc/passwd", 200, kIndex},
        {"/assets/up/secret.txt", 200, kIndex},
        // Links that stay inside are followed.
        {"/assets/alias.js", 200, "console.log(1)"},
        {"/assets/sub-alias/", 200, "sub index"},
        // A FIFO would wait for a writer; it is no file to serve.
        {"/assets/pipe", 404, "404 page not found\n"},
        {"/favicon.ico", 404, "404 page not found\n"},
    };
    for (const auto& row : rows) {
        auto r = get(row.target);
        EXPECT_EQ(r.status, row.status) << row.target << r.error;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
}

// The result always starts with one slash and has no empty or "." segments and no trailing slash.
// A ".." at the root is dropped, so "../../etc/passwd" stays below the served root. "..b" is an
// ordinary name.
TEST(StaticFiles, CleanPathNeverClimbsAboveTheRoot) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"", "/"}, {"a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"../../etc/passwd", "/etc/passwd"},
        {"a/../../b", "/b"}, {"./a/./b/..", "/a"}, {"..", "/"}, {"a/..b", "/a/..b"},
    };
    for (const auto& row : rows) EXPECT_EQ(clean_path(row.in), row.out) << row.in;
}

// The extension decides first and is matched without case ("a.CSS"). Without a known extension,
// the leading bytes are sniffed, and whitespace before "<!DOCTYPE" is skipped. A NUL byte means
// binary, and empty content means plain text. In "dir.d/noext", the dot in the directory is not
// taken as an extension.
TEST(StaticFiles, ContentTypeFromExtensionThenContent) {
    struct Row {
        std::string name, head, type;
    } rows[] = {
        {"a.CSS", "", "text/css; charset=utf-8"},
        {"x.svg", "", "image/svg+xml"},
        {"x.woff2", "", "font/woff2"},
        {"x.unknown", "%PDF-1.7", "application/pdf"},
        {"noext", "GIF89a....", "image/gif"},
        {"noext", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"noext", "\n <!DOCTYPE html>", "text/html; charset=utf-8"},
        {"noext", "<!-- c -->", "text/html; charset=utf-8"},
        {"noext", "<?xml version", "text/xml; charset=utf-8"},
        {"noext", std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
        {"noext", std::string("ab\0cd", 5), "application/octet-stream"},
        {"noext", "", "text/plain; charset=utf-8"},
        {"dir.d/noext", "plain", "text/plain; charset=utf-8"},
    };
    for (const auto& row : rows) EXPECT_EQ(content_type_of(row.name, row.head), row.type) << row.name << " " << row.head;
}

}  // namespace
}  // namespace velmorad::router
