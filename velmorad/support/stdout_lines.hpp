#pragma once
// Standard output for lines that many threads write often (the request log). A caller hands whole lines
// over and goes on; one writer thread writes whatever has gathered in one go (within about a millisecond),
// through the C library's stream and under its lock, so that the lines come out whole and never inside
// text that other code printed to standard output. The lines waiting are bounded: when standard output
// does not take them (a full pipe nobody reads), callers wait for room instead of the process growing or
// lines being lost. A child forked without exec has no writer: it must not use these.

#include <cstddef>
#include <string_view>

namespace velmorad::stdout_lines {

// At most this many bytes wait for the writer; a caller waits while taking its lines would exceed it
// (one call's lines longer than the bound go through alone).
inline constexpr std::size_t kWaitingLimit = std::size_t{1} << 20;

// `lines` is one or more whole lines, each ending in a line break.
void write(std::string_view lines);

// Returns once everything handed over before the call has been written and standard output flushed.
void flush();

}  // namespace velmorad::stdout_lines
