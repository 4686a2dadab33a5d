/*
 * Writes timestamped log lines to standard error. Before hand_off they go out directly under a
 * mutex; after it, through one LineWriter that an atexit handler flushes. flush gives a registered
 * other flusher up to a second, then waits up to a second for the writer, or flushes the stdio
 * streams when there is no writer. fatal_line logs, flushes and ends the process with _Exit, which
 * skips atexit handlers.
 */
#include "velmorad/support/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

#include "velmorad/support/line_writer.hpp"
#include "velmorad/support/write_all.hpp"

namespace velmorad::logx {
namespace {

// How long the last flush waits for each stream.
constexpr auto kLastFlush = std::chrono::seconds(1);

// Set by before_flush.
std::atomic<void (*)(std::chrono::milliseconds)> flushOther{nullptr};

// Set by hand_off.
std::atomic<output::LineWriter*> writer{nullptr};

// Lines written at once, before hand_off, one at a time.
std::mutex directMu;

std::string stamped(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    // The formatted stamp is 20 characters plus nothing else, well within the 32-byte buffer.
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string text;
    text.reserve(n + message.size() + 1);
    text.append(stamp, n).append(message).push_back('\n');
    return text;
}

std::string gapNotice(std::uint64_t notWritten) {
    return stamped(fmt::format("standard error: {} lines not written, it takes lines again", notWritten));
}

}  // namespace

void hand_off() {
    // A function-local static makes hand_off idempotent: later calls find the writer already made
    // and do nothing.
    static output::LineWriter* instance = [] {
        auto* w = new output::LineWriter({.fd = STDERR_FILENO, .gap_notice = gapNotice});
        writer.store(w);
        // Programs that end through exit() get their last lines out too, unless standard error takes nothing.
        std::atexit([] { writer.load()->flush(std::chrono::steady_clock::now() + kLastFlush); });
        return w;
    }();
    (void)instance;
}

void lines_as_they_are(std::string_view text) {
    if (output::LineWriter* w = writer.load()) {
        w->write(text);
        return;
    }
    std::lock_guard lock(directMu);
    (void)output::write_all(STDERR_FILENO, text);
}

void line(std::string_view message) {
    // One trailing line break is dropped so the one stamped adds is not doubled.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    lines_as_they_are(stamped(message));
}

void fatal_line(std::string_view message) {
    line(message);
    flush();
    std::_Exit(1);
}

void before_flush(void (*flush_other)(std::chrono::milliseconds limit)) { flushOther.store(flush_other); }

void flush() {
    if (auto* flush_other = flushOther.load()) flush_other(kLastFlush);
    if (output::LineWriter* w = writer.load()) {
        w->flush(std::chrono::steady_clock::now() + kLastFlush);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace velmorad::logx
