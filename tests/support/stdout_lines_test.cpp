#include <gtest/gtest.h>

#include <atomic>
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

    void reading() {
        if (reader_.joinable()) return;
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
        reader_.join();
        ::close(read_end_);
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
    constexpr int kWriters = 6, kEach = 3000;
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

// Standard output that takes nothing (a full pipe nobody reads) holds the writers back once the bound is
// reached, instead of the waiting lines growing without end; once it is read again every line arrives.
// Also when the pipe was left non-blocking, where a write that cannot go on at once fails.
class StdoutLinesStalled : public ::testing::TestWithParam<bool> {};

TEST_P(StdoutLinesStalled, HoldsWritersBackAndLosesNoLine) {
    constexpr int kLines = 120'000;  // about 8 MiB, several times what may wait
    StdoutPipe pipe;
    if (GetParam()) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    std::atomic<int> handed{0};
    std::atomic<std::size_t> handed_bytes{0};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) {
            const std::string line = numbered(0, i);
            stdout_lines::write(line);
            handed_bytes += line.size();
            ++handed;
        }
    });
    // Wait until the writer stops getting anywhere.
    int seen = -1;
    for (int still = 0; still < 5 && handed < kLines;) {
        std::this_thread::sleep_for(100ms);
        const int now = handed;
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    const int stalled = handed;
    const std::size_t stalled_bytes = handed_bytes;
    pipe.reading();
    writer.join();
    // Checked once standard output is back: a failure is reported there.
    const std::string out = pipe.take();
    EXPECT_LT(stalled, kLines) << "every line was taken while nothing was read";
    // What may be held: the lines waiting, the batch being written, what the stream buffers and the pipe.
    EXPECT_LE(stalled_bytes, 2 * stdout_lines::kWaitingLimit + (std::size_t{1} << 20));
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += numbered(0, i);
    EXPECT_TRUE(out == expected) << "got " << out.size() << " bytes of " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Pipe, StdoutLinesStalled, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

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
