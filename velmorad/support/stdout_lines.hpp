#pragma once
// Standard output for lines that many threads write often: the request log, and the packet routines'
// diagnostics in the service. A caller hands whole lines over and goes on; a writer thread writes them
// (line_writer.hpp), through the C library's stream and under its lock, so that they come out whole and
// in the order they were handed over, never inside text that other code printed to standard output.
// Nobody ever waits for standard output: lines that do not fit (it takes nothing: a full pipe nobody
// reads, a terminal stopped with Ctrl+S) or that it refuses (its reader has gone, a full disk) are dropped
// and counted, and standard error says so when that starts, when output flows again, and at the end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmorad::stdout_lines {

// At most this many bytes wait for the writer; lines that would exceed it are dropped (one call's lines
// longer than the bound go through alone when nothing waits).
inline constexpr std::size_t kWaitingLimit = std::size_t{1} << 20;

// Starts the writer now rather than with the first line, so that a thread that cannot be started fails the
// start-up and not a later write. Throws then.
void start();

// `lines` is one or more whole lines, each ending in a line break. Never waits for standard output.
void write(std::string_view lines);

// Returns once everything handed over before the call has been written (or given up), or when `limit`
// has passed; true in the first case. A write under way when time runs out is left running: standard
// output may take nothing for ever. Without a limit, waits as long as that takes.
bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

// Lines dropped or given up since the start; what standard error reports is this count.
std::uint64_t not_written();

// The last flush before the process ends: waits at most `limit`, then says on standard error how many
// lines were not written in all, when any were not.
void finish(std::chrono::milliseconds limit);

}  // namespace velmorad::stdout_lines
