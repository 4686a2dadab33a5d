#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/testing/child_process.hpp"
#include "tests/testing/temp_dir.hpp"
#include "tests/testing/wait.hpp"
#include "velmorad/support/stdout_lines.hpp"

namespace velmorad {
namespace {

using namespace std::chrono_literals;

// Standard output goes into a pipe for the life of the object; take() restores it and returns what came.
// Nothing is read until reading() is called, so a test can leave the pipe full.
class StdoutPipe {
public:
    StdoutPipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        stdout_lines::flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        read_end_ = ends[0];
    }
    ~StdoutPipe() { take(); }

    // The reader goes: writes to the pipe fail with EPIPE from now on.
    void closeReader() {
        ::close(read_end_);
        read_end_ = -1;
    }

    void reading() {
        if (reader_.joinable() || read_end_ < 0) return;
        reader_ = std::thread([this] {
            char chunk[65536];
            for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) {
                text_.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }

    std::string take() {
        if (saved_ < 0) return text_;
        reading();
        stdout_lines::flush();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        if (reader_.joinable()) reader_.join();
        if (read_end_ >= 0) ::close(read_end_);
        return text_;
    }

private:
    int saved_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::string text_;
};

std::string numbered(int writer, int i) {
    return "writer " + std::to_string(writer) + " line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
}

// Each line comes out whole, among text other code prints through the C library meanwhile, and the lines
// one thread handed over keep their order.
TEST(StdoutLines, LinesFromManyThreadsComeOutWholeAndInTheirOrder) {
    // Fewer bytes in all than may wait for the writer, so that a writer held up by a loaded machine drops
    // nothing and every line must come out.
    constexpr int kWriters = 6, kEach = 2000;
    static_assert(kWriters * kEach * 64 < stdout_lines::kWaitingLimit);
    StdoutPipe pipe;
    pipe.reading();
    std::atomic<bool> done{false};
    std::thread printer([&done] {
        for (int i = 0; !done; ++i) std::printf("printed %d\n", i);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kEach; ++i) stdout_lines::write(numbered(w, i));
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    printer.join();
    const std::string out = pipe.take();

    std::vector<int> next(kWriters, 0);
    int broken = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = out.substr(begin, end - begin + 1);
        if (line.starts_with("printed ") && line.find_first_not_of("0123456789\n", 8) == std::string::npos) continue;
        int w = -1, i = -1;
        if (std::sscanf(line.c_str(), "writer %d line %d ", &w, &i) == 2 && w >= 0 && w < kWriters &&
            line == numbered(w, i)) {
            EXPECT_EQ(i, next[w]) << "writer " << w << " out of order";
            next[w] = i + 1;
            continue;
        }
        if (++broken <= 3) ADD_FAILURE() << "a line is not whole: " << line.substr(0, 120);
    }
    EXPECT_EQ(begin, out.size()) << "the output ends in the middle of a line";
    EXPECT_EQ(broken, 0);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEach) << "writer " << w;
}

// Standard error into a file for the life of the object, so that a test can read what was said there.
class StderrFile {
public:
    explicit StderrFile(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    std::string text() const { return testing_support::readFileOrEmpty(path_); }

private:
    std::string path_;
    int saved_ = -1;
};

// The count in the last "standard output: N lines not written, it <state>" line, or -1.
long long reportedCount(const std::string& err, const std::string& state) {
    const std::string head = "standard output: ";
    const std::string tail = " lines not written, it " + state + "\n";
    const auto end = err.rfind(tail);
    if (end == std::string::npos) return -1;
    const auto begin = err.rfind(head, end);
    return begin == std::string::npos ? -1 : std::stoll(err.substr(begin + head.size(), end - begin - head.size()));
}

// Checks that `out` is whole lines, each one that numbered(0, i) gives, in rising order; returns how many
// of the first `handed` are missing.
long long missingLines(const std::string& out, int handed) {
    int next = 0, broken = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = out.substr(begin, end - begin + 1);
        int w = -1, i = -1;
        if (std::sscanf(line.c_str(), "writer %d line %d ", &w, &i) == 2 && w == 0 && i >= next && line == numbered(0, i)) {
            next = i + 1;
        } else if (++broken <= 3) {
            ADD_FAILURE() << "a line is not whole or out of order: " << line.substr(0, 120);
        }
    }
    EXPECT_EQ(begin, out.size()) << "the output ends in the middle of a line";
    const long long whole = std::count(out.begin(), out.end(), '\n') - broken;
    return handed - whole;
}

// Standard output that takes nothing (a full pipe nobody reads) never holds a writer back: what does not
// fit is dropped and counted, and standard error says so when it starts and when output flows again. What
// does come out is whole lines in their order. Also when the pipe was left non-blocking, where a write that
// cannot go on at once fails.
class StdoutLinesStalled : public ::testing::TestWithParam<bool> {};

TEST_P(StdoutLinesStalled, DropsAndCountsWhatDoesNotFitAndHoldsNobodyBack) {
    constexpr int kLines = 120'000;  // about 8 MiB, several times what may wait
    const auto before = static_cast<long long>(stdout_lines::not_written());
    testing_support::TempDir tmp;
    StderrFile err(tmp.file("err.txt"));
    StdoutPipe pipe;
    if (GetParam()) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) stdout_lines::write(numbered(0, i));
        done = true;
    });
    // Nothing is read until every line has been handed over.
    const bool allHanded = testing_support::eventually([&] { return done.load(); }, 60s);
    if (!allHanded) pipe.reading();  // lets a writer that is held back finish, so the test can end
    writer.join();
    const bool told = testing_support::eventually([&] { return reportedCount(err.text(), "takes nothing") > 0; });
    const std::string toldText = err.text();
    // Only now: a failure is printed on standard output, which must be read again to take it.
    pipe.reading();
    EXPECT_TRUE(allHanded) << "a writer was held back while standard output took nothing";
    EXPECT_TRUE(told) << toldText;
    const std::string out = pipe.take();
    const long long missing = missingLines(out, kLines);
    EXPECT_GT(missing, 0) << "every line was kept while nothing was read";
    EXPECT_TRUE(testing_support::eventually([&] { return reportedCount(err.text(), "takes lines again") - before >= missing; }))
        << err.text() << "missing " << missing;
    EXPECT_EQ(reportedCount(err.text(), "takes lines again") - before, missing) << err.text();
}

INSTANTIATE_TEST_SUITE_P(Pipe, StdoutLinesStalled, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

// A reader that has gone: the lines are counted as not written, standard error says so once, and the
// writer goes on; a standard output that works again gets whole lines.
TEST(StdoutLines, ReaderGoneCountsTheLinesAndSaysSoOnce) {
    testing_support::TempDir tmp;
    StderrFile err(tmp.file("err.txt"));
    struct sigaction ignore {}, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    {
        const auto before = stdout_lines::not_written();
        StdoutPipe gone;
        gone.closeReader();
        for (int i = 0; i < 3000; ++i) stdout_lines::write(numbered(0, i));
        EXPECT_TRUE(stdout_lines::flush(10s));
        EXPECT_TRUE(testing_support::eventually([&] { return reportedCount(err.text(), "is closed") > 0; }))
            << err.text();
        for (int i = 0; i < 3000; ++i) stdout_lines::write(numbered(0, i));
        EXPECT_TRUE(stdout_lines::flush(10s));
        EXPECT_EQ(stdout_lines::not_written() - before, 6000U);
    }
    {
        StdoutPipe back;
        back.reading();
        for (int i = 0; i < 1000; ++i) stdout_lines::write(numbered(0, i));
        EXPECT_EQ(missingLines(back.take(), 1000), 0);
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
    const std::string said = err.text();
    EXPECT_EQ(said.find("it is closed"), said.rfind("it is closed")) << said;
}

// The service ends with logx::flush() and std::_Exit, other programs with exit(): either way, lines handed
// over just before are in the output.
TEST(StdoutLines, LinesHandedOverBeforeTheProcessEndsAreWritten) {
    constexpr int kLines = 20'000;
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";
    for (const char* how : {"flush", "exit"}) {
        SCOPED_TRACE(how);
        testing_support::ChildProcess child(
            {VELMORAD_BINARY_DIR "/tests/support/stdout_lines_end", how, std::to_string(kLines)});
        const auto status = child.waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << child.err();
        EXPECT_TRUE(child.out() == expected) << "got " << child.out().size() << " bytes of " << expected.size();
    }
}

}  // namespace
}  // namespace velmorad
