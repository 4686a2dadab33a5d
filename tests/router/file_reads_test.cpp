// Reading files without holding an I/O thread: files in memory served there, files not in memory and slow
// disks served from the pool, and a file that shrinks while it is sent.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velmorad::router {
namespace {

// Whether this kernel opens and reads a file from memory without waiting (RESOLVE_CACHED, RWF_NOWAIT);
// where it cannot, every file is served from the pool.
bool files_from_memory(const std::string& file) {
    Fd fd(open_cached(AT_FDCWD, file.c_str(), O_RDONLY | O_CLOEXEC, 0));
    char first = 0;
    return fd.get() >= 0 && read_cached(fd.get(), {&first, 1}, 0) == 1;
}

// A file read that waits for the disk holds a worker, never the I/O thread: with a single I/O thread, the
// API still answers while it waits. Nothing is in memory here (reads that must not wait give nothing), so
// the first read of an answer (all of a small file), the later parts of a large one and the file of an
// answer made on the I/O thread are all read in the pool. With the only worker held, a HEAD of another
// file waits for it when opening the file would wait too, and is answered on the I/O thread when the name
// is in memory.
TEST_F(EngineTest, AFileReadWaitingForTheDiskHoldsNoIOThread) {
    const std::string big = random_bytes((3u << 20) + 123);
    dir_.write("static/assets/big.bin", big);
    engine_.Handle("GET", "/made-on-the-io-thread", [this](Context& ctx) { serve_file(ctx, dir_ / "static/index.html"); });
    ServerOptions options;
    options.io_threads = 1;
    options.workers = 1;
    auto& s = server_on_slow_disk(options);
    struct Row {
        std::string target;
        int stalled_read;
        std::string body;
    } rows[] = {
        {"/assets/app.js", 1, "console.log(1)"},
        {"/", 1, kIndex},  // the fallback
        {"/favicon.ico", 1, std::string("\0\0\1\0", 4) + "icon"},
        {"/made-on-the-io-thread", 1, kIndex},
        {"/assets/big.bin", 1, big},
        {"/assets/big.bin", 2, big},
        {"/assets/big.bin", 4, big},
    };
    const bool names_from_memory = files_from_memory(dir_ / "static/assets/app.js");
    for (const bool opens_wait : {true, false}) {
        if (!opens_wait && !names_from_memory) continue;
        pretend_cold_cache({.opens_wait = opens_wait, .read_limit = 0});
        for (const auto& row : rows) {
            const std::string what = row.target + " stalled at read " + std::to_string(row.stalled_read) +
                                     (opens_wait ? ", opens wait" : ", names in memory");
            disk_.stall_read(row.stalled_read);
            auto waiting = std::async(std::launch::async, [&] { return fetch(s.url(row.target)); });
            ASSERT_TRUE(disk_.wait_stalled(10s)) << what;
            auto api = std::async(std::launch::async, [&] { return fetch(s.url("/api/v1/tpcm/")); });
            // Headers only, and the type comes from the name: nothing of the file is read.
            auto other_file = std::async(std::launch::async, [&] { return fetch(s.url("/assets/app.js"), with("HEAD")); });
            const bool api_answered = api.wait_for(5s) == std::future_status::ready;
            const bool file_answered = other_file.wait_for(opens_wait ? 200ms : 5s) == std::future_status::ready;
            disk_.release();
            EXPECT_TRUE(api_answered) << what << ": the API waited for the disk";
            EXPECT_EQ(api.get().status, 200) << what;
            EXPECT_EQ(file_answered, !opens_wait) << what;
            EXPECT_EQ(other_file.get().headers["content-length"], "14") << what;
            const HttpResult file = waiting.get();
            EXPECT_EQ(file.status, 200) << what << file.error;
            EXPECT_TRUE(file.body == row.body) << what << ": " << file.body.size() << " bytes";
        }
    }
}

// Files in memory need no worker at all: with the only worker held by a waiting handler, they are opened,
// looked at and read on the I/O thread, the later parts of a large one included.
TEST_F(EngineTest, FilesInMemoryAreServedWithoutAWorker) {
    const std::string big = random_bytes((3u << 20) + 123);
    dir_.write("static/assets/big.bin", big);
    if (!files_from_memory(dir_ / "static/assets/big.bin")) GTEST_SKIP() << "this kernel cannot read without waiting";
    std::atomic<int> pool_reads{0};
    ServerOptions options;
    options.workers = 1;
    options.before_file_read = [&pool_reads] { ++pool_reads; };
    auto& s = server(options);
    auto held = std::async(std::launch::async, [&] { return fetch(s.url("/slow")); });
    while (!entered_) std::this_thread::sleep_for(5ms);
    Fetch ranged;
    ranged.headers = {"Range: bytes=1000-300000"};
    struct Row {
        std::string target;
        Fetch how;
        long status;
        std::string body;
    } rows[] = {
        {"/assets/app.js", {}, 200, "console.log(1)"},
        {"/assets/notes", {}, 200, "just words"},  // its type is told from its first bytes
        {"/", {}, 200, kIndex},                   // the fallback
        {"/favicon.ico", {}, 200, std::string("\0\0\1\0", 4) + "icon"},
        {"/assets/sub/", {}, 200, "sub index"},
        {"/assets/big.bin", {}, 200, big},
        {"/assets/big.bin", ranged, 206, big.substr(1000, 299001)},
    };
    bool released = false;
    for (const auto& row : rows) {
        auto answer = std::async(std::launch::async, [&] { return fetch(s.url(row.target), row.how); });
        const bool answered = answer.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(answered) << row.target << ": waited for the worker";
        if (!answered && !released) {
            release_.set_value();
            released = true;
        }
        const HttpResult got = answer.get();
        EXPECT_EQ(got.status, row.status) << row.target << got.error;
        EXPECT_TRUE(got.body == row.body) << row.target << ": " << got.body.size() << " bytes";
    }
    if (!released) release_.set_value();
    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(pool_reads, 0);
}

// Whatever the kernel has in memory, an answer is the same bytes. A name not in memory is opened in the
// pool; content not in memory is read there, and a read on the I/O thread that gave part of a piece goes
// on in the pool from where it stopped.
TEST_F(EngineTest, FilesNotInMemoryAreServedWholeFromThePool) {
    const std::string big = random_bytes((3u << 20) + 123);
    dir_.write("static/assets/big.bin", big);
    std::atomic<int> pool_reads{0};
    ServerOptions options;
    options.before_file_read = [&pool_reads] { ++pool_reads; };
    auto& s = server(options);
    // One connection, answers back to back: every way a file is answered, the date aside.
    const auto exchange = [&] {
        RawTlsClient client(s.port());
        client.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /assets/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-300000\r\n\r\n"
                    "HEAD /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /assets/notes HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answers = client.read_all(10s);
        for (auto at = answers.find("\r\nDate: "); at != std::string::npos; at = answers.find("\r\nDate: ", at)) {
            answers.erase(at, answers.find("\r\n", at + 2) - at);
        }
        return answers;
    };
    const std::string warm = exchange();
    ASSERT_TRUE(warm.ends_with("\r\n\r\n" + kIndex)) << warm.size() << " bytes";
    for (const ColdCache cold : {ColdCache{true, 0}, ColdCache{false, 0}, ColdCache{false, 1000}}) {
        const std::string what = std::string(cold.opens_wait ? "opens wait" : "names in memory") + ", reads give " +
                                 std::to_string(cold.read_limit) + " bytes";
        pretend_cold_cache(cold);
        pool_reads = 0;
        const HttpResult whole = fetch(s.url("/assets/big.bin"));
        EXPECT_EQ(whole.status, 200) << what << whole.error;
        EXPECT_TRUE(whole.body == big) << what << ": " << whole.body.size() << " bytes";
        EXPECT_GT(pool_reads, 0) << what;
        HttpResult notes = fetch(s.url("/assets/notes"));
        EXPECT_EQ(notes.body, "just words") << what;
        EXPECT_EQ(notes.headers["content-type"], "text/plain; charset=utf-8") << what;
        EXPECT_TRUE(exchange() == warm) << what;
    }
}

// A file that shrinks while it is sent cannot give the bytes its Content-Length promised. Sending fewer and
// going on would make the client read the next answer as the rest of this one: the connection ends
// instead, after no more than the bytes that were really in the file.
TEST_F(EngineTest, AFileThatShrinksWhileSentEndsTheConnection) {
    const std::string big = random_bytes((3u << 20) + 123);
    auto& s = server_on_slow_disk();
    // Reads without waiting give nothing (every read is the pool's) or a part of each piece (the pool reads
    // the rest).
    for (const auto& [read_limit, shrinks_before_read] :
         {std::pair{0, 1}, {0, 2}, {0, 4}, {1000, 1}, {1000, 2}, {1000, 4}}) {
        pretend_cold_cache({.read_limit = static_cast<std::size_t>(read_limit)});
        const std::string what = "shrinks before read " + std::to_string(shrinks_before_read) + ", reads give " +
                                 std::to_string(read_limit) + " bytes";
        dir_.write("static/assets/big.bin", big);
        disk_.stall_read(shrinks_before_read);
        RawTlsClient client(s.port());
        client.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/tpcm/ HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(disk_.wait_stalled(10s)) << what;
        std::filesystem::resize_file(dir_.path() / "static/assets/big.bin", 1000);
        disk_.release();
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = client.read_all(10s);
        // read_all returned because the server closed, not because nothing came for a while.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << what;
        if (shrinks_before_read == 1) {
            // Nothing was sent yet; nothing is.
            EXPECT_EQ(answer, "") << what << answer.substr(0, 200);
            continue;
        }
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos);
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_LT(body.size(), big.size()) << what;
        EXPECT_TRUE(big.starts_with(body)) << what << ": the bytes sent are not the file's";
    }
}

}  // namespace
}  // namespace velmorad::router
