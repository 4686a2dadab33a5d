#include "velmorad/support/stdout_lines.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "velmorad/support/line_writer.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad::stdout_lines {
namespace {

void report(output::Flow now, std::uint64_t notWritten, int error) {
    switch (now) {
        case output::Flow::flowing:
            logx::printf("standard output: {} lines not written, it takes lines again", notWritten);
            break;
        case output::Flow::stalled:
            logx::printf("standard output: {} lines not written, it takes nothing", notWritten);
            break;
        case output::Flow::closed:
            logx::printf("standard output: {} lines not written, it is closed", notWritten);
            break;
        case output::Flow::refused:
            logx::printf("standard output: {} lines not written, it refuses them: {}", notWritten,
                         std::strerror(error));
            break;
    }
}

std::atomic<output::LineWriter*> started{nullptr};

output::LineWriter& writer() {
    // Started by the first line and never destroyed: I/O threads may still hand over lines while the
    // process ends.
    static output::LineWriter* instance = [] {
        auto* w = new output::LineWriter(
            {.fd = STDOUT_FILENO, .waiting_limit = kWaitingLimit, .stdio = stdout, .report = report});
        started.store(w);
        // The process's last flush takes these lines out first; until the writer starts there are none.
        logx::before_flush(finish);
        // Lines still waiting when the process ends normally go out before the C library flushes its
        // streams for the last time, unless standard output takes nothing.
        std::atexit([] { stdout_lines::flush(std::chrono::seconds(1)); });
        return w;
    }();
    return *instance;
}

std::chrono::steady_clock::time_point after(std::chrono::milliseconds limit) {
    if (limit == std::chrono::milliseconds::max()) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + limit;
}

}  // namespace

void start() { (void)writer(); }

void write(std::string_view lines) { writer().write(lines); }

bool flush(std::chrono::milliseconds limit) {
    output::LineWriter* w = started.load();
    return w == nullptr || w->flush(after(limit));
}

std::uint64_t not_written() {
    output::LineWriter* w = started.load();
    return w == nullptr ? 0 : w->not_written(false);
}

void finish(std::chrono::milliseconds limit) {
    output::LineWriter* w = started.load();
    if (w == nullptr) return;
    const bool all = !w->flush(after(limit));
    if (const std::uint64_t lost = w->not_written(all); lost > 0) {
        logx::printf("standard output: {} lines not written", lost);
    }
}

}  // namespace velmorad::stdout_lines
