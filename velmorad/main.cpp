// velmorad: the host service of the TPCM. Start-up in a fixed order, then wait for the first exit trigger
// (end of input on a terminal, SIGINT or SIGTERM) and shut down.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "common/flags.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/manager/device_manager.hpp"
#include "velmorad/manager/heartbeat.hpp"
#include "velmorad/proto/debug_line.hpp"
#include "velmorad/router/v1/run.hpp"
#include "velmorad/services/tpcm.hpp"
#include "velmorad/support/log.hpp"
#include "velmorad/support/stdout_lines.hpp"

namespace velmorad {
namespace {

// The one-shot exit request: the first raise releases the main task; later raises change nothing.
class ExitRequest {
public:
    void raise() {
        {
            std::lock_guard lock(mu_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return raised_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// Ends the process with status 0 should the shutdown not be done `delay` after an exit trigger armed it.
// The shutdown needs no output to go out, so what could still hold it up is a lock that a thread stuck
// somewhere holds; the delay covers the longest exchange the shutdown may have to wait for, and the last
// flush of both streams. Its thread is started with the service, so that arming it needs no descriptor,
// memory or thread at a moment when any of them may have run out.
class Backstop {
public:
    explicit Backstop(std::chrono::milliseconds delay) : delay_(delay) {
        std::thread([this] { run(); }).detach();
    }
    void arm() {
        {
            std::lock_guard lock(mu_);
            armed_ = true;
        }
        cv_.notify_all();
    }

private:
    [[noreturn]] void run() {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return armed_; });
        }
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + delay_;
        // In steps: a delay of weeks is no business of a single timed wait.
        for (auto left = deadline - Clock::now(); left > Clock::duration::zero(); left = deadline - Clock::now()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::hours(1)));
        }
        std::_Exit(0);
    }

    const std::chrono::milliseconds delay_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false;
};

// Beyond the longest exchange: closing the store and the last flush of both streams (a second each).
constexpr auto kShutdownBeyondExchange = std::chrono::seconds(5);

// Write end of the pipe that carries SIGINT and SIGTERM from the handler to signalWatcher. A handler may
// run on any thread, including ones started before the handler was installed, so the pipe (not a signal
// mask) is what makes delivery independent of which thread the kernel picks.
std::atomic<int> signalPipeWrite{-1};

extern "C" void onExitSignal(int) {
    int saved = errno;
    int fd = signalPipeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // Non-blocking: once signalWatcher has stopped reading, a full pipe simply drops the signal.
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Registers SIGINT and SIGTERM; from here on neither ends the process by itself. Returns the read end.
int registerExitSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) logx::fatal("signal pipe: {}", std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    signalPipeWrite.store(fds[1]);

    struct sigaction sa {};
    sa.sa_handler = onExitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return fds[0];
}

void signalWatcher(int signalPipeRead, ExitRequest& exitCh, Backstop& backstop) {
    char byte;
    ssize_t n;
    do {
        n = ::read(signalPipeRead, &byte, 1);
    } while (n < 0 && errno == EINTR);
    backstop.arm();
    logx::line("收到退出信号，准备退出...");
    exitCh.raise();
}

// True unless standard input is the controlling terminal and another process group holds its foreground.
// A terminal that is not the controlling one has no foreground to respect: reading it never stops us.
bool inForeground() {
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == ::getpgrp();
}

// How often a service in the background looks whether it has been brought to the foreground. Nothing
// announces that reliably to one thread, and a Ctrl+D typed meanwhile waits in the terminal's queue.
constexpr auto foregroundCheck = std::chrono::milliseconds(250);

// Reads the terminal on standard input and discards it; end of input (Ctrl+D) or a read failure asks for
// the exit. The terminal is ours only while we are in its foreground process group: reading it from the
// background (started with &, or sent there with bg) would stop the whole process with SIGTTIN, heartbeat
// and HTTPS included, and would take input meant for the shell. So the watcher waits for the foreground
// and takes over when brought there with fg. SIGTTIN is blocked in this thread alone, which makes a read
// that loses the race against a move to the background fail with EIO instead of stopping the process,
// while the signal keeps its default effect for everyone else. The terminal may be non-blocking (that
// mode belongs to the open terminal, shared with whoever else uses it), so the watcher waits with poll
// and only a read that returns nothing counts as end of input.
void stdinWatcher(ExitRequest& exitCh, Backstop& backstop) {
    sigset_t ttin;
    sigemptyset(&ttin);
    sigaddset(&ttin, SIGTTIN);
    ::pthread_sigmask(SIG_BLOCK, &ttin, nullptr);

    char buf[4096];
    for (;;) {
        if (!inForeground()) {
            std::this_thread::sleep_for(foregroundCheck);
            continue;
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in.revents & POLLNVAL) break;
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EIO && !inForeground()) continue;
        break;
    }
    backstop.arm();
    logx::line("检测到 Ctrl-D，准备退出...");
    exitCh.raise();
}

[[noreturn]] void run(int argc, char** argv) {
    // A reader of standard output that has gone must not end the service: the request log then fails
    // with EPIPE and counts its lines instead. Nothing is exec'd from here, so no child inherits this.
    ::signal(SIGPIPE, SIG_IGN);

    // No thread of the service waits for standard output or standard error, least of all one that holds a
    // lock others need (an exchange prints its packets' lines holding the device's exchange lock): log
    // lines and those lines are handed to a writer thread for each stream, which drops and counts what
    // does not fit while its stream takes nothing.
    logx::hand_off();
    stdout_lines::start();
    set_debug_output(stdout_lines::write);

    // Command line and configuration: either returns with configs filled or ends the process (0, 1, 2).
    flags::FlagSet cli(argc > 0 ? argv[0] : "");
    const std::string* env = cli.String(
        "env", "prod",
        "Default: prod. Dev for develop; prod for production. if dev is set, config file will be loaded from "
        "./file/dev.yaml");
    const std::string* configPath = cli.String("config", "", "config file path");
    cli.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    Init(*env, *configPath);

    // Device manager: opens the store named by database.db_file and searches the bus once; neither
    // failure stops the start-up.
    std::shared_ptr<DeviceManager> dm = NewDeviceManager(configs);

    // Heartbeat task, running for the life of the process.
    CheckHeartBeat(*dm, configs.Device, configs.Database);

    // The service behind the API handlers; lives until the process ends, so it is never freed.
    auto* service = new Service{dm, configs};

    // The exit request and the backstop; never destroyed, since watchers may still touch them while the
    // process ends.
    auto* exitCh = new ExitRequest;
    auto* backstop = new Backstop(LongestExchange(configs.Device.Timeout) + kShutdownBeyondExchange);

    // Only an operator at a terminal can stop the service with Ctrl+D.
    if (::isatty(STDIN_FILENO)) {
        logx::line("Press Ctrl+D to stop the server");
        std::thread(stdinWatcher, std::ref(*exitCh), std::ref(*backstop)).detach();
    }

    // Until now SIGINT and SIGTERM kept their default effect.
    int signalPipeRead = registerExitSignals();
    std::thread(signalWatcher, signalPipeRead, std::ref(*exitCh), std::ref(*backstop)).detach();

    logx::printf("Server is running on port: {}", configs.Service.HttpPort);

    // The HTTPS engine in a task of its own; nothing waits for it.
    std::thread([service] { router::Run(configs.Service.HttpPort, *service); }).detach();

    exitCh->wait();
    backstop->arm();

    // Shutdown: release and close the device (waiting for an exchange in progress), then the store.
    dm->Close();
    dm->DBClose();
    logx::line("Server stopped");
    logx::line("Exiting application");
    logx::flush();
    // Other tasks may still be running: end without running static destructors under them.
    std::_Exit(0);
}

// Whatever escapes a task of the service (memory that ran out, a library's exception, a thread that could
// not be started) ends it as any other fatal failure does, with a log line and status 1, not an abort.
[[noreturn]] void onTerminate() {
    std::string what = "terminate called without an active exception";
    if (const std::exception_ptr escaped = std::current_exception()) {
        try {
            std::rethrow_exception(escaped);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
    }
    logx::fatal("unexpected failure: {}", what);
}

}  // namespace
}  // namespace velmorad

int main(int argc, char** argv) {
    std::set_terminate(velmorad::onTerminate);
    velmorad::run(argc, argv);
}
