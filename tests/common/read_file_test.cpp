#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/read_file.hpp"

// The largest single allocation while `watching` is set: what a read cost at its peak.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void* operator new(std::size_t size) {
    if (watching.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The replacement new above takes its memory from malloc, so free is its match; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;

class ReadWholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmorad-read-file-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ReadWholeFile, NamesTheStepThatFailedAndItsErrorNumber) {
    const struct {
        std::string path;
        std::string op;
        int err;
    } cases[] = {
        {(dir_ / "missing").string(), "open", ENOENT},
        {"", "open", ENOENT},
        {dir_.string(), "read", EISDIR},  // a directory opens for reading; reading it fails
    };
    for (const auto& c : cases) {
        auto got = velmorad::ReadWholeFile(c.path, 1 << 20);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(std::string(got.error().op), c.op) << c.path;
        EXPECT_EQ(got.error().err, c.err) << c.path;
    }
}

void ignore(int) {}

// A pipe hands the reader what has been written so far, one short read at a time, and a signal that
// arrives while the reader waits for the rest interrupts the read. The reader must go on reading after
// both and return every byte.
TEST_F(ReadWholeFile, ContinuesAfterShortReadsAndInterruptedReads) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // No SA_RESTART: the kernel would otherwise restart the read itself and the test would prove nothing.
    struct sigaction action {};
    action.sa_handler = ignore;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // A reader that gave up has closed its end; the write then fails instead of ending the test program.
    struct sigaction ignorePipe {};
    ignorePipe.sa_handler = SIG_IGN;
    struct sigaction previousPipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignorePipe, &previousPipe), 0);

    std::promise<pthread_t> readerThread;
    auto reader = std::async(std::launch::async, [&] {
        readerThread.set_value(::pthread_self());
        return velmorad::ReadWholeFile(fifo, 1 << 20);
    });
    const pthread_t readerId = readerThread.get_future().get();

    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader to open its end
    ASSERT_GE(fd, 0);
    const std::string first(5000, 'a');
    const std::string second = "the rest";
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(50ms);  // the reader has taken the first part and waits in read
        ASSERT_EQ(::pthread_kill(readerId, SIGUSR1), 0);
    }
    std::this_thread::sleep_for(50ms);
    const ssize_t written = ::write(fd, second.data(), second.size());
    ::close(fd);

    auto got = reader.get();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ASSERT_TRUE(got) << got.error().op << " failed with errno " << got.error().err;
    EXPECT_EQ(written, static_cast<ssize_t>(second.size()));
    EXPECT_EQ(*got, first + second);
}

// Content beyond the limit fails as an unreadable file that names the limit, and memory stays within it
// whatever the file claims or keeps producing: a regular file of exactly the limit, one byte more, a huge
// sparse file, a device without end, and FIFOs (which say no size) fed exactly the limit or without end.
TEST_F(ReadWholeFile, StopsAtTheLimitWithoutTakingMoreMemory) {
    constexpr std::size_t limit = 100000;  // not a power of two, so doubling a buffer would overshoot it
    const std::string exact(limit, 'k');
    const std::string regular = (dir_ / "exact").string(), longer = (dir_ / "longer").string(),
                      sparse = (dir_ / "sparse").string(), fifo = (dir_ / "fifo").string();
    {
        std::ofstream(regular) << exact;
        std::ofstream(longer) << exact << 'k';
    }
    ASSERT_EQ(::truncate(sparse.c_str(), 0), -1);  // does not exist yet
    { std::ofstream touch(sparse); }
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 32), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct sigaction ignorePipe {};
    ignorePipe.sa_handler = SIG_IGN;
    struct sigaction previousPipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignorePipe, &previousPipe), 0);

    // A writer for the FIFO: `bytes` then the end, or (nullopt) until the reader closes its end.
    auto feed = [&](std::optional<std::size_t> bytes) {
        return std::async(std::launch::async, [&fifo, bytes, &exact] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::size_t left = bytes.value_or(SIZE_MAX);
            while (left > 0) {
                const ssize_t n = ::write(fd, exact.data(), std::min(left, std::size_t{65536}));
                if (n <= 0) break;
                if (bytes) left -= static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    };

    const struct {
        const char* what;
        std::string path;
        std::optional<std::size_t> fed;  // a FIFO fed that much (nullopt: without end); none for the rest
        bool fifo;
        bool fits;
    } cases[] = {
        {"a file of exactly the limit", regular, {}, false, true},
        {"a file one byte longer", longer, {}, false, false},
        {"a sparse file of 4 GiB", sparse, {}, false, false},
        {"a device without end", "/dev/zero", {}, false, false},
        {"a FIFO fed exactly the limit", fifo, limit, true, true},
        {"a FIFO fed without end", fifo, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::future<void> writer;
        if (c.fifo) writer = feed(c.fed);
        largest = 0;
        watching = true;
        auto got = velmorad::ReadWholeFile(c.path, limit);
        watching = false;
        if (writer.valid()) writer.get();
        EXPECT_LE(largest.load(), limit + 64);
        if (c.fits) {
            ASSERT_TRUE(got) << got.error().op << " failed with errno " << got.error().err;
            EXPECT_EQ(*got, exact);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(std::string(got.error().op), "read");
        EXPECT_EQ(got.error().err, EFBIG);
        EXPECT_EQ(got.error().limit, limit);
        EXPECT_EQ(got.error().reason(), "File too large (more than 100000 bytes)");
    }
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
}

}  // namespace
