/*
 * Tests the process log on standard error: each message becomes one line behind a local date and
 * time, braces are filled by formatting, fatal ends the process with status 1, and lines from many
 * threads stay whole. StderrCapture points file descriptor 2 at a temporary file and restores it
 * in text() or in its destructor. restore() flushes the log first, so everything queued reaches
 * the file before it is read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/testing/log_line.hpp"
#include "tests/testing/temp_dir.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {
namespace {

// Sends standard error to a file for the life of the object; text() gives what was written.
class StderrCapture {
public:
    StderrCapture() {
        // Buffered C-library text is written out first, so it does not land in the capture file.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        // Restoring first flushes the log and ends the redirection. saved_ then becomes -1, so the
        // destructor does nothing afterwards.
        restore();
        return testing_support::readFile(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        logx::flush();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    testing_support::TempDir dir_;
    // dir_ is initialized before this member because it is declared first, so the path is built
    // from a directory that is already set up.
    std::filesystem::path path_ = dir_ / "stderr.txt";
    int saved_ = -1;
};

std::string stamp(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    // The prefix a log line must begin with: the local date and time followed by one space.
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

TEST(ProcessLog, OneLinePerMessageWithLocalDateAndTime) {
    struct Case {
        std::string message;
        std::string body;  // what follows the date and time
    } cases[] = {
        {"Server stopped", "Server stopped\n"},
        {"Server stopped\n", "Server stopped\n"},  // a final line break is not doubled
        {"a\n\n", "a\n\n"},
        {"", "\n"},
        {"{} and {:d} stay as written", "{} and {:d} stay as written\n"},
        {"检测到 Ctrl-D，准备退出...", "检测到 Ctrl-D，准备退出...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::time_t before = std::time(nullptr);
        StderrCapture cap;
        logx::line(c.message);
        std::string got = cap.text();
        std::time_t after = std::time(nullptr);
        // The clock may tick between its two readings, more than once on a busy machine.
        bool stamped = false;
        // Every second from the first clock reading to the second is tried; for example, readings
        // of 100 and 101 accept either stamp.
        for (std::time_t t = before; t <= after && !stamped; ++t) stamped = got == stamp(t) + c.body;
        EXPECT_TRUE(stamped) << got;
    }
}

TEST(ProcessLog, PrintfFormatsBeforeLogging) {
    StderrCapture cap;
    logx::printf("Server is running on port: {}", "8443");
    logx::printf("{}/{}\n", 1, 2);
    std::istringstream got(cap.text());
    std::string first, second, extra;
    std::getline(got, first);
    std::getline(got, second);
    EXPECT_TRUE(testing_support::isLogLine(first, "Server is running on port: 8443")) << first;
    EXPECT_TRUE(testing_support::isLogLine(second, "1/2")) << second;
    // Exactly two lines: the line break at the end of the second format is not doubled.
    EXPECT_FALSE(std::getline(got, extra));
}

TEST(ProcessLog, FatalEndsTheProcessWithStatusOne) {
    // Runs in a child process. The pattern requires exactly one stamped line on standard error.
    EXPECT_EXIT(logx::fatal("Unmarshal: {}", "bad"), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Unmarshal: bad\n$");
}

TEST(ProcessLog, LinesFromManyThreadsStayWhole) {
    constexpr int threads = 8, perThread = 200;
    StderrCapture cap;
    {
        // The jthreads join when the block ends, so all logging has happened before the capture is
        // read.
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) logx::printf("thread {} line {} {}", t, i, std::string(100, 'x'));
            });
    }
    std::istringstream lines(cap.text());
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(testing_support::isLogLine(line)) << line;
        ASSERT_TRUE(line.ends_with(" " + std::string(100, 'x'))) << line;
        // Cuts the 20-byte stamp at the front and the space plus 100 x's at the end, leaving the
        // thread and line numbers.
        seen.insert(line.substr(20, line.size() - 20 - 101));
    }
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i) EXPECT_TRUE(seen.count(fmt::format("thread {} line {}", t, i))) << t << " " << i;
    int n = static_cast<int>(seen.size());
    // With every expected line already found, a set of exactly 1600 entries means no other line
    // text appeared.
    EXPECT_EQ(n, threads * perThread);
}

}  // namespace
}  // namespace velmorad
