#pragma once
// The process logger: one line per message on standard error, prefixed with the local date and time
// ("2026/12/17 04:03:31 "). No levels. A message that ends in a line break does not get a second one.

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmorad::logx {

void line(std::string_view message);
// Logs the message, flushes as flush() does and ends the process with status 1.
[[noreturn]] void fatal_line(std::string_view message);
// The process is ending: from now on a line waits at most a moment for standard error, and not at all once
// one could not be written, so that standard error taking nothing (a full pipe, a terminal stopped with
// Ctrl+S) cannot hold the end up. Lines keep their form.
void ending();
// Flushes the logger, the lines waiting for standard output (for at most a second) and both streams; used
// before the process ends without running destructors. Once ending, waits on neither stream.
void flush();
// What flush() must flush first, set by a writer of other output when it starts (standard output's lines),
// with the longest it may wait; the logger itself knows no other output.
void before_flush(void (*flush_other)(std::chrono::milliseconds limit));

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
    fatal_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmorad::logx
