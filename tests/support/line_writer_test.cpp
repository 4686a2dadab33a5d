#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/fd.hpp"
#include "tests/testing/wait.hpp"
#include "velmorad/support/line_writer.hpp"

namespace velmorad::output {
namespace {

using namespace std::chrono_literals;

std::string numbered(int i) { return "line " + std::to_string(i) + " " + std::string(50, 'x') + "\n"; }

// A writer lives as long as the process; kept where a leak check sees it.
LineWriter* made(LineWriterOptions options) {
    static auto* all = new std::vector<LineWriter*>;
    return all->emplace_back(new LineWriter(options));
}

std::string notice(std::uint64_t notWritten) { return "gap " + std::to_string(notWritten) + "\n"; }

// A stream with nowhere else to say that lines were lost (standard error): once it takes lines again, the
// first lines after the gap are preceded by one line with the count, where the lines went missing.
TEST(LineWriter, AStreamThatTookNothingIsToldTheCountWhereTheLinesWentMissing) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), pipeEnd(ends[1]);
    // Filled up front: the writer's first write waits until the test reads.
    const std::string filler(4096, '\0');
    ::fcntl(pipeEnd.get(), F_SETFL, O_NONBLOCK);
    while (::write(pipeEnd.get(), filler.data(), filler.size()) > 0) {
    }
    while (::write(pipeEnd.get(), filler.data(), 1) > 0) {
    }
    ::fcntl(pipeEnd.get(), F_SETFL, 0);

    constexpr std::size_t kLimit = 16 << 10;
    LineWriter* w = made({.fd = pipeEnd.get(), .waiting_limit = kLimit, .gap_notice = notice});
    // The writer takes the first line and its write waits; the next ones fill what may wait, the rest are
    // dropped.
    constexpr int kLines = 2000;
    w->write(numbered(0));
    EXPECT_FALSE(w->flush(std::chrono::steady_clock::now() + 200ms));
    for (int i = 1; i < kLines; ++i) w->write(numbered(i));
    const std::uint64_t dropped = w->not_written(false);
    ASSERT_GT(dropped, 0u);
    w->write("after\n");

    // Read until the last line has come (the filler is NUL bytes, which are left out).
    std::string got;
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    const bool arrived = testing_support::eventually(
        [&] {
            char buf[65536];
            for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) {
                got.append(buf, static_cast<std::size_t>(n));
            }
            return got.ends_with("after\n");
        },
        30s, 1ms);
    std::erase(got, '\0');
    ASSERT_TRUE(arrived) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
    EXPECT_TRUE(w->flush(std::chrono::steady_clock::now() + 10s));
    got.resize(got.size() - 6);

    // The numbered lines in order; a notice wherever lines are missing and nowhere else; the last one
    // with the whole count.
    int next = 0, seen = 0;
    long long told = -1;
    bool noticed = false;
    std::size_t begin = 0;
    for (std::size_t end; (end = got.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = got.substr(begin, end - begin + 1);
        if (line.starts_with("gap ")) {
            EXPECT_FALSE(noticed) << "two notices for one gap";
            noticed = true;
            told = std::stoll(line.substr(4));
            continue;
        }
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "line %d ", &i), 1) << line;
        ASSERT_EQ(line, numbered(i));
        ASSERT_GE(i, next) << "out of order";
        EXPECT_EQ(i > next, noticed) << "line " << i << " after line " << next - 1;
        noticed = false;
        next = i + 1;
        ++seen;
    }
    EXPECT_TRUE(next == kLines || noticed) << "lines missing at the end and nothing said";
    EXPECT_EQ(seen, kLines - static_cast<int>(dropped));
    EXPECT_EQ(told, static_cast<long long>(dropped));
    EXPECT_EQ(w->not_written(true), dropped);  // the notice is nobody's line
}

// Lines refused outright (a full disk; /dev/full refuses every write with ENOSPC) are counted, and the flow
// is told at once, not only at the end; lines that fit again are told too.
TEST(LineWriter, ARefusingStreamIsToldAtOnce) {
    static std::mutex mu;
    static std::vector<std::pair<Flow, int>> told;
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    LineWriter* w = made({.fd = full.get(), .report = [](Flow now, std::uint64_t, int error) {
                             std::lock_guard lock(mu);
                             told.emplace_back(now, error);
                         }});
    for (int i = 0; i < 100; ++i) w->write(numbered(i));
    EXPECT_TRUE(w->flush(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(w->not_written(true), 100u);
    EXPECT_TRUE(testing_support::eventually([&] {
        std::lock_guard lock(mu);
        return !told.empty();
    }));
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, Flow::refused);
    EXPECT_EQ(told[0].second, ENOSPC);
}

}  // namespace
}  // namespace velmorad::output
