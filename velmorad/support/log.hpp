#pragma once
// The process logger: one line per message on standard error, prefixed with the local date and time
// ("2026/12/17 04:03:31 "). No levels. A message that ends in a line break does not get a second one.
//
// A line is written at once, under the logger's lock, until hand_off(); from then on it is handed to a
// writer thread of its own (line_writer.hpp) and nobody waits for standard error: lines that do not fit
// while it takes nothing are dropped and counted, and once it takes lines again the first of them says how
// many were not written ("standard error: 12 lines not written, it takes lines again").

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmorad::logx {

void line(std::string_view message);
// Whole lines that carry their own form (a report of several lines), handed to standard error as they are,
// in order with the log's lines and, as they are, never waited for.
void lines_as_they_are(std::string_view lines);
// Logs the message, flushes as flush() does and ends the process with status 1.
[[noreturn]] void fatal_line(std::string_view message);
// From now on no caller waits for standard error (see above). Starts the writer thread; throws when it
// cannot be started.
void hand_off();
// The last flush before the process ends without running destructors: what must go first (standard
// output's lines), then the log lines handed over, each waiting at most a second for its stream.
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
