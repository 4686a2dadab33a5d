// The shared test support where the tests that use it would not notice a fault: what is left behind, and
// how a child program's output, status and end are reported.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TempDir, IsPrivateAndGoesWithEverythingInIt) {
    fs::path kept;
    {
        TempDir a, b;
        EXPECT_NE(a.path(), b.path());
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        a.write("deep/er/file.txt", "content");
        EXPECT_EQ(readFile(a / "deep/er/file.txt"), "content");
        EXPECT_EQ(a.file("x"), (a.path() / "x").string());
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, ReadingAFileThatIsNotThereThrowsOrGivesNothingAsAsked) {
    TempDir dir;
    EXPECT_THROW(readFile(dir / "missing"), std::runtime_error);
    EXPECT_EQ(readFileOrEmpty(dir / "missing"), "");
    EXPECT_THROW(writeFile(dir / "no/such/folder", "x"), std::runtime_error);
}

TEST(Run, ReportsEachStreamAndTheStatusAsAShellWould) {
    struct Case {
        const char* script;
        bool mergeErr;
        std::string out, err;
        int status;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", false, "out\n", "err\n", 3},
        // Merged, the lines keep the order they were written in.
        {"echo a; echo b >&2; echo c", true, "a\nb\nc\n", "", 0},
        {"echo before; kill -TERM $$", false, "before\n", "", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        RunResult r = run({"/bin/sh", "-c", c.script}, {.mergeErr = c.mergeErr});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(Run, StartsInTheDirectoryAskedAndReadsNothingFromStandardInput) {
    TempDir dir;
    RunResult r = run({"/bin/sh", "-c", "pwd; cat"}, {.cwd = dir.path()});
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Run, AProgramThatIsNotThereIsNamedInsteadOfStarted) {
    try {
        run({"/nonexistent/program"});
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/program"), std::string::npos) << e.what();
    }
}

TEST(Run, AProgramThatOutlivesTheLimitIsKilled) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run({"/bin/sh", "-c", "echo $$ > pid; exec sleep 30"}, {.cwd = dir.path()}, 300ms),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const pid_t pid = std::stoi(readFile(dir / "pid"));
    // Reaped, not only signalled: no zombie is left either.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The state letter in /proc/PID/stat, or nothing when there is no such process.
std::optional<char> processState(pid_t pid) {
    const std::string stat = readFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
    return stat[paren + 2];
}

TEST(ChildProcess, OutputFilesFillWhileItRunsAndItsOwnGroupEndsWithIt) {
    TempDir dir;
    pid_t grandchild = -1;
    {
        ChildProcess p({"/bin/sh", "-c", "sleep 30 & echo $! > pid; echo started; echo note >&2; wait"},
                       {.cwd = dir.path(), .outFile = dir / "out", .errFile = dir / "err", .ownGroup = true});
        ASSERT_TRUE(eventually([&] { return readFileOrEmpty(dir / "out") == "started\n"; }));
        EXPECT_TRUE(eventually([&] { return readFileOrEmpty(dir / "err") == "note\n"; }));
        EXPECT_EQ(p.out(), "");
        EXPECT_FALSE(p.waitExit(0ms));
        grandchild = std::stoi(readFile(dir / "pid"));
    }
    // The program it started went too (a zombie waits for whoever reaps orphans here).
    const bool gone = eventually([&] {
        auto state = processState(grandchild);
        return !state || *state == 'Z';
    });
    EXPECT_TRUE(gone);
    if (!gone) ::kill(grandchild, SIGKILL);
}

// CTest ends a test program at its time limit with SIGKILL, which leaves it no say: what it started goes
// with it all the same, and so does what the testbed started for it (the e2e tests' service).
TEST(ChildProcess, WhatATestStartedEndsWhenTheTestProgramIsKilled) {
    const std::string program = "echo $$ > pid; exec sleep 300";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    } cases[] = {
        {"started by the test", {"/bin/sh", "-c", program}},
        {"started by the testbed", {CHIPSIM_TESTBED, "--", "/bin/sh", "-c", program}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> argv{CHILD_HOLDER};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        ChildProcess holder(argv, {.cwd = dir.path()});
        ASSERT_TRUE(holder.waitForOut("\n")) << holder.err();
        ASSERT_TRUE(eventually([&] { return readFileOrEmpty(dir / "pid").ends_with("\n"); })) << holder.err();
        const pid_t started = std::stoi(holder.out());
        const pid_t last = std::stoi(readFile(dir / "pid"));
        holder.signal(SIGKILL);
        ASSERT_TRUE(holder.waitExit());
        for (pid_t pid : {started, last}) {
            // A zombie waits for whoever reaps orphans here.
            const bool gone = eventually([&] {
                auto state = processState(pid);
                return !state || *state == 'Z';
            });
            EXPECT_TRUE(gone) << pid;
            if (!gone) ::kill(pid, SIGKILL);
        }
    }
}

TEST(ChildProcess, TypedInputReachesTheProgramThroughAPipe) {
    ChildProcess p({"cat"}, {.in = Stdin::pipe});
    p.type("hello\n");
    EXPECT_TRUE(p.waitForOut("hello\n"));
    p.closeInput();
    auto status = p.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0);
    EXPECT_EQ(p.out(), "hello\n");
}

}  // namespace
}  // namespace testing_support
