#include "velmorad/support/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "velmorad/support/write_all.hpp"

namespace velmorad::logx {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// How long the last flush waits for standard output, and how long one line waits for standard error
// once the process is ending.
constexpr auto kLastFlush = std::chrono::seconds(1);
constexpr auto kEndingLine = std::chrono::milliseconds(500);

// Set by before_flush.
std::atomic<void (*)(std::chrono::milliseconds)> flushOther{nullptr};

spdlog::logger& logger() {
    // Built on first use and never destroyed, so threads still logging while the process ends are safe.
    static spdlog::logger* instance = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto* l = new spdlog::logger("velmorad", std::move(sink));
        l->set_pattern(kPattern, spdlog::pattern_time_type::local);
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *instance;
}

// Standard error while the process ends. Another thread may be stuck in a write to it holding the
// logger's and the stream's locks, so these lines take neither. O_NONBLOCK belongs to an open file that
// others share (the terminal, the pipe), so a pipe or terminal is opened anew for us alone; a socket is
// written without waiting anyway; a file always takes what it is given.
struct Ending {
    std::mutex mu;
    int fd = STDERR_FILENO;
    bool socket = false;
    bool gave_up = false;  // a line could not be written in time: the rest are not waited for

    Ending() {
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) != 0) return;
        socket = S_ISSOCK(st.st_mode);
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            const std::string self = "/proc/self/fd/" + std::to_string(STDERR_FILENO);
            const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (own >= 0) fd = own;
        }
    }

    void write(std::string_view message) {
        spdlog::pattern_formatter form(kPattern, spdlog::pattern_time_type::local);
        spdlog::memory_buf_t text;
        form.format(spdlog::details::log_msg("velmorad", spdlog::level::info, message), text);
        std::lock_guard lock(mu);
        if (gave_up) return;
        const auto deadline = std::chrono::steady_clock::now() + kEndingLine;
        const output::Written w = output::write_all(fd, {text.data(), text.size()}, deadline, socket);
        gave_up = w.error != 0;
    }
};

std::atomic<Ending*> endingOutput{nullptr};

}  // namespace

void ending() {
    static Ending* instance = [] {
        auto* e = new Ending;
        endingOutput.store(e);
        return e;
    }();
    (void)instance;
}

void line(std::string_view message) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    if (Ending* e = endingOutput.load()) {
        e->write(message);
        return;
    }
    logger().log(spdlog::level::info, message);
}

void fatal_line(std::string_view message) {
    ending();
    line(message);
    flush();
    std::_Exit(1);
}

void before_flush(void (*flush_other)(std::chrono::milliseconds limit)) { flushOther.store(flush_other); }

void flush() {
    if (auto* flush_other = flushOther.load()) flush_other(kLastFlush);
    if (endingOutput.load() == nullptr) {
        logger().flush();
        std::fflush(stdout);
        std::fflush(stderr);
        return;
    }
    // Only what can go out at once: the writer may be stuck in a write holding standard output's stream.
    if (::ftrylockfile(stdout) == 0) {
        pollfd room{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT)) ::fflush_unlocked(stdout);
        ::funlockfile(stdout);
    }
}

}  // namespace velmorad::logx
