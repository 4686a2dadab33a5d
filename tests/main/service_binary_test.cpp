#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/testing/child_process.hpp"
#include "tests/testing/log_line.hpp"
#include "tests/testing/temp_dir.hpp"
#include "tests/testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::eventually;
using testing_support::Stdin;

const std::string exe = VELMORAD_EXE;

const std::string listing =
    "Usage of " + exe + ":\n"
    "  -config string\n"
    "    \tconfig file path\n"
    "  -env string\n"
    "    \tDefault: prod. Dev for develop; prod for production. if dev is set, config file will be loaded from "
    "./file/dev.yaml (default \"prod\")\n";

int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// Every line of the service's log starts with the local date and time.
void expectLogLines(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(testing_support::isLogLine(line)) << line;
}

// The lines that an orderly shutdown ends with, once each and in this order.
void expectOneShutdown(const std::string& err) {
    EXPECT_EQ(countOf(err, "Server stopped\n"), 1) << err;
    EXPECT_EQ(countOf(err, "Exiting application\n"), 1) << err;
    EXPECT_LT(err.find("Server stopped"), err.find("Exiting application")) << err;
}

bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class ServiceBinary : public ::testing::Test {
protected:
    void SetUp() override {
        writeConfig("empty.yaml", "");
        // A long heartbeat pause keeps the log short once the heartbeat runs; the port stays empty.
        writeConfig("quiet.yaml", "device:\n  heartbeat: 60000\n  timeout: 100\n");
    }

    std::string writeConfig(const std::string& name, const std::string& text) {
        return tmp_.write(name, text).string();
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args, Stdin in = Stdin::null) {
        args.insert(args.begin(), exe);
        return std::make_unique<ChildProcess>(args, testing_support::ProcessOptions{.cwd = dir_, .in = in});
    }
    // Started and past the registration of the exit signals.
    std::unique_ptr<ChildProcess> startServing(Stdin in = Stdin::null, const std::string& config = "quiet.yaml") {
        auto p = start({"-config", config}, in);
        EXPECT_TRUE(p->waitForErr("Server is running on port: \n")) << p->err();
        return p;
    }

    testing_support::TempDir tmp_;
    const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ServiceBinary, CommandLineRejectedOrHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, listing},
        {{"--help"}, 0, listing},
        {{"-x"}, 2, "flag provided but not defined: -x\n" + listing},
        {{"-config"}, 2, "flag needs an argument: -config\n" + listing},
        {{"-config", "empty.yaml", "--env"}, 2, "flag needs an argument: -env\n" + listing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto p = start(c.args);
        auto status = p->waitExit();
        EXPECT_TRUE(exitedWith(status, c.status));
        EXPECT_EQ(p->err(), c.err);
        EXPECT_EQ(p->out(), "");
    }
}

TEST_F(ServiceBinary, ConfigurationThatCannotBeLoadedIsFatal) {
    writeConfig("bad.yaml", "device:\n  heartbeat: abc\n");
    // A valid configuration whose comments take it one byte beyond 256 KiB.
    std::string big = "service:\n  http_port: \"0\"\n";
    big.resize((std::size_t{256} << 10) + 1, '#');
    writeConfig("big.yaml", big);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "Unmarshal: open : No such file or directory"},
        {{"-env", "Dev", "-config", "missing.yaml"}, "Unmarshal: open missing.yaml: No such file or directory"},
        {{"-config", "bad.yaml"}, "Unmarshal: line 2: device.heartbeat"},
        {{"-config", "."}, "Unmarshal: read .: Is a directory"},
        {{"-config", "big.yaml"}, "Unmarshal: read big.yaml: File too large (more than 262144 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto p = start(c.args);
        auto status = p->waitExit();
        EXPECT_TRUE(exitedWith(status, 1));
        EXPECT_NE(p->err().find(c.message), std::string::npos) << p->err();
        EXPECT_EQ(countOf(p->err(), "\n"), 1) << p->err();  // the fatal line and nothing else
        expectLogLines(p->err());
        EXPECT_EQ(p->err().find("Server is running"), std::string::npos);
    }
}

// Start-up with too little memory: a thread that cannot be started or an allocation that fails ends the
// service with a log line and status 1, never with an abort. The limits depend on the binary (its size, the
// build type, the libraries it loads), so they are found from it: from the least address space in which the
// program loads at all (its option listing works) upwards, in steps below one thread's stack, until the
// start-up gets through and serves; each of those is ended by SIGTERM. AddressSanitizer reserves more
// address space than any of them.
TEST_F(ServiceBinary, StartUpWithoutMemoryEndsWithALogLineNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than these limits";
#endif
    const auto limited = [&](long kib, const std::string& args) {
        return std::vector<std::string>{"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" " + args,
                                        exe};
    };
    // The least limit, in KiB, at which the program loads: below it the loader fails before any of our code.
    long low = 1024, high = 4L << 20;
    ASSERT_EQ(testing_support::run(limited(high, "-h")).status, 0) << "the program does not load even in 4 GiB";
    while (high - low > 256) {
        const long mid = (low + high) / 2;
        (testing_support::run(limited(mid, "-h")).status == 0 ? high : low) = mid;
    }

    constexpr long kStep = 2500;  // KiB, less than the 8 MiB a thread's stack reserves
    int failed = 0, served = 0;
    for (long kib = high; served < 2 && kib < high + (400L << 10); kib += kStep) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        ChildProcess p(limited(kib, "-config quiet.yaml"), {.cwd = dir_});
        // Up to its serving line the exit signals may not be registered yet, so the test waits for either
        // that line or the end, however slow the machine; a failure in the threads started last shows soon
        // after the line.
        const bool up = p.waitForErr("Server is running on port: ", 60s);
        auto status = p.waitExit(up ? 2s : 60s);
        if (!status) {
            ++served;
            p.signal(SIGTERM);
            status = p.waitExit();
        } else {
            served = 0;
        }
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status)) << p.err();
        if (exitedWith(status, 1)) {
            ++failed;
            EXPECT_NE(p.err().find("unexpected failure: "), std::string::npos) << p.err();
        } else {
            EXPECT_TRUE(exitedWith(status, 0)) << p.err();
        }
        expectLogLines(p.err());
    }
    EXPECT_GT(failed, 0) << "no limit made the start-up fail; the test shows nothing here";
    EXPECT_EQ(served, 2) << "the start-up did not get through in the limits tried";
}

TEST_F(ServiceBinary, ExitSignalShutsDownInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        auto p = startServing(Stdin::null, "empty.yaml");
        p->signal(sig);
        auto status = p->waitExit();
        EXPECT_TRUE(exitedWith(status, 0)) << p->err();
        const std::string& err = p->err();
        EXPECT_NE(err.find("收到退出信号，准备退出...\n"), std::string::npos) << err;
        EXPECT_LT(err.find("收到退出信号"), err.find("Server stopped")) << err;
        expectOneShutdown(err);
        expectLogLines(err);
        // Standard input was no terminal: no Ctrl+D prompt.
        EXPECT_EQ(err.find("Press Ctrl+D"), std::string::npos) << err;
    }
}

bool killedBy(std::optional<int> status, int sig) { return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig; }

TEST_F(ServiceBinary, SignalsBeforeRegistrationKeepTheirDefaultEffect) {
    // Reading a FIFO blocks in the configuration step until a writer appears, which this test never
    // provides: the signal is certain to arrive before the exit signals are registered.
    const auto fifo = dir_ / "config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        auto p = start({"-config", fifo.string()});
        EXPECT_FALSE(p->waitExit(100ms));
        p->signal(sig);
        EXPECT_TRUE(killedBy(p->waitExit(), sig));
        EXPECT_EQ(p->err(), "");
    }
}

TEST_F(ServiceBinary, OtherSignalsKeepTheirDefaultEffectWhileServing) {
    auto p = startServing();
    p->signal(SIGHUP);
    EXPECT_TRUE(killedBy(p->waitExit(), SIGHUP));
    EXPECT_EQ(p->err().find("Server stopped"), std::string::npos) << p->err();
}

TEST_F(ServiceBinary, RepeatedSignalsGiveOneShutdown) {
    auto p = startServing();
    for (int i = 0; i < 5; ++i) p->signal(i % 2 ? SIGINT : SIGTERM);
    auto status = p->waitExit();
    EXPECT_TRUE(exitedWith(status, 0)) << p->err();
    expectOneShutdown(p->err());
}

TEST_F(ServiceBinary, DevelopmentFileIsReadWhateverConfigSays) {
    auto p = start({"-env", "dev", "-config", "missing.yaml"});
    ASSERT_TRUE(p->waitForErr("Server is running on port: ")) << p->err();
    p->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(p->waitExit(), 0)) << p->err();
    EXPECT_EQ(p->err().find("Unmarshal"), std::string::npos) << p->err();
}

TEST_F(ServiceBinary, PortIsLoggedAsConfigured) {
    writeConfig("port.yaml", "service:\n  http_port: 08443\n");
    auto p = start({"-config", "port.yaml"});
    EXPECT_TRUE(p->waitForErr("Server is running on port: 08443\n")) << p->err();
}

TEST_F(ServiceBinary, EndOfPipedInputDoesNotStopTheService) {
    auto p = startServing(Stdin::pipe);
    p->type("some text\n");
    p->closeInput();
    EXPECT_FALSE(p->waitExit(300ms));
    p->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(p->waitExit(), 0));
    EXPECT_EQ(p->err().find("Ctrl"), std::string::npos) << p->err();
}

TEST_F(ServiceBinary, TerminalLinesAreIgnoredAndCtrlDStops) {
    // A non-blocking terminal has nothing to read most of the time; only end of input stops the service.
    for (Stdin terminal : {Stdin::terminal, Stdin::nonblockingTerminal}) {
        SCOPED_TRACE(terminal == Stdin::terminal ? "blocking" : "non-blocking");
        auto p = startServing(terminal);
        EXPECT_LT(p->err().find("Press Ctrl+D to stop the server\n"), p->err().find("Server is running")) << p->err();
        EXPECT_FALSE(p->waitExit(300ms)) << p->err();
        p->type("hello\n");
        p->type("quit\n");
        EXPECT_FALSE(p->waitExit(300ms)) << p->err();
        p->type("\x04");  // Ctrl+D at the start of a line: end of input
        auto status = p->waitExit();
        EXPECT_TRUE(exitedWith(status, 0)) << p->err();
        const std::string& err = p->err();
        EXPECT_EQ(countOf(err, "检测到 Ctrl-D，准备退出...\n"), 1) << err;
        EXPECT_LT(err.find("检测到 Ctrl-D"), err.find("Server stopped")) << err;
        expectOneShutdown(err);
        expectLogLines(err);
    }
}

TEST_F(ServiceBinary, CtrlDThenSignalGivesOneShutdown) {
    auto p = startServing(Stdin::terminal);
    p->type("\x04");
    p->signal(SIGTERM);
    auto status = p->waitExit();
    EXPECT_TRUE(exitedWith(status, 0)) << p->err();
    expectOneShutdown(p->err());
}

TEST_F(ServiceBinary, SignalThenCtrlDGivesOneShutdown) {
    auto p = startServing(Stdin::terminal);
    p->signal(SIGINT);
    p->type("\x04");
    auto status = p->waitExit();
    EXPECT_TRUE(exitedWith(status, 0)) << p->err();
    expectOneShutdown(p->err());
}

// The state letter in /proc/PID/stat: 'T' while job control holds the process stopped.
char processState(pid_t pid) {
    const std::string stat = testing_support::readFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

TEST_F(ServiceBinary, EncryptedTlsKeyIsRefusedWithoutAPromptOnTheTerminal) {
    ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-passout", "pass:secret", "-days", "2", "-subj",
                          "/CN=localhost", "-keyout", "key.pem", "-out", "cert.pem"},
                         {.cwd = dir_});
    ASSERT_TRUE(exitedWith(openssl.waitExit(), 0)) << openssl.err();
    ASSERT_NE(testing_support::readFileOrEmpty(dir_ / "key.pem").find("ENCRYPTED"), std::string::npos);
    writeConfig("tls.yaml", "device:\n  heartbeat: 60000\n  timeout: 100\nservice:\n  http_cert: cert.pem\n"
                            "  http_key: key.pem\n");

    auto p = start({"-config", "tls.yaml"}, Stdin::terminal);
    EXPECT_TRUE(p->waitForErr("tls: failed to load private key key.pem")) << p->err() << p->terminalOutput();
    EXPECT_EQ(p->terminalOutput(), "");
    // The service runs on without HTTPS, and the terminal is still the watcher's alone.
    p->type("\x04");
    EXPECT_TRUE(exitedWith(p->waitExit(), 0)) << p->err();
    expectOneShutdown(p->err());
}

// Job control as an operator meets it: an interactive shell on a terminal starts the service with &,
// and later fg, Ctrl+Z, bg and fg again move it between the background and the foreground.
TEST_F(ServiceBinary, RunsInTheBackgroundOfAShellAndTakesCtrlDOnceInTheForeground) {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
    ChildProcess shell({"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"},
                       {.cwd = dir_, .in = Stdin::terminal});
    auto log = [this] { return testing_support::readFileOrEmpty(dir_ / "service.log"); };
    auto context = [&] { return "service log:\n" + log() + "shell:\n" + shell.err() + shell.out(); };

    shell.type("'" + exe + "' -config quiet.yaml 2>service.log & echo \"pid=$! started\"\n");
    ASSERT_TRUE(shell.waitForOut(" started\n")) << context();
    const auto at = shell.out().find("pid=");
    ASSERT_NE(at, std::string::npos) << context();
    const pid_t pid = std::stoi(shell.out().substr(at + 4));
    ASSERT_GT(pid, 1) << context();
    // Should the test stop half-way, the service must not outlive it.
    struct KillIfLeft {
        pid_t pid;
        ~KillIfLeft() {
            if (pid > 1) ::kill(pid, SIGKILL);
        }
    } cleanup{pid};

    // In the background it serves on: no read of the terminal stops it.
    ASSERT_TRUE(eventually([&] { return log().find("Server is running on port: \n") != std::string::npos; }))
        << context();
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(processState(pid), 'T') << context();

    // Foreground, then stopped with Ctrl+Z and sent back with bg while its watcher waits on the terminal;
    // a line typed while the shell is busy is the shell's, and reading at it stops nobody.
    shell.type("fg\n");
    ASSERT_TRUE(eventually([&] { return shell.terminalForeground() == pid; })) << context();
    std::this_thread::sleep_for(1s);  // long enough for the watcher to see the foreground and wait for input
    shell.type("\x1a");
    ASSERT_TRUE(eventually([&] { return shell.terminalForeground() == shell.pid(); })) << context();
    shell.type("bg\n");
    ASSERT_TRUE(eventually([&] { return processState(pid) != 'T'; })) << context();
    shell.type("sleep 1; echo slept\n");
    shell.type("echo typed-for-the-shell\n");
    ASSERT_TRUE(shell.waitForOut("typed-for-the-shell\n")) << context();
    EXPECT_NE(processState(pid), 'T') << context();

    // In the foreground again, Ctrl+D ends it in order; the shell sees status 0.
    shell.type("fg\n");
    ASSERT_TRUE(eventually([&] { return shell.terminalForeground() == pid; })) << context();
    shell.type("\x04");
    shell.type("echo \"status=$? ended\"\n");
    ASSERT_TRUE(shell.waitForOut(" ended\n")) << context();
    EXPECT_NE(shell.out().find("status=0 ended\n"), std::string::npos) << context();
    cleanup.pid = 0;  // ended, and its number may soon be another process's
    shell.type("exit\n");
    EXPECT_TRUE(shell.waitExit());

    const std::string err = log();
    EXPECT_NE(err.find("Press Ctrl+D to stop the server\n"), std::string::npos) << err;
    EXPECT_EQ(countOf(err, "检测到 Ctrl-D，准备退出...\n"), 1) << err;
    EXPECT_EQ(err.find("收到退出信号"), std::string::npos) << err;
    expectOneShutdown(err);
    expectLogLines(err);
}

}  // namespace
