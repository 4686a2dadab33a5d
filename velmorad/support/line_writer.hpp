#pragma once
// Lines for one output stream (standard output, standard error) that nobody waits for. A caller hands
// whole lines over and goes on; one writer thread writes whatever has gathered in one go, within about a
// millisecond. The lines waiting are bounded: lines that do not fit (the stream takes nothing: a full
// pipe nobody reads, a terminal stopped with Ctrl+S) or that the stream refuses (its reader has gone, a
// full disk) are dropped and counted, and the stream's owner chooses how that is told. The writer itself
// may block in write() for as long as the stream takes nothing, so nobody waits for it without a deadline.
//
// Threads: write(), flush() and not_written() from any thread; the writer thread, and a reporter thread
// when `report` is given. Neither is ever stopped: the process may end while they still run. In a child
// forked without exec there is no writer thread, and lines are written at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmorad::output {

// How the stream took the last lines the writer had for it.
enum class Flow { flowing, stalled, closed, refused };

struct LineWriterOptions {
    int fd = -1;
    // At most this many bytes wait for the writer; lines that would exceed it are dropped (one call's lines
    // longer than the bound go through alone when nothing waits).
    std::size_t waiting_limit = std::size_t{1} << 20;
    // The C library's stream on `fd`, when other code may print through it: each batch is written under
    // its lock, after what it holds, so that lines come out whole among that other output.
    std::FILE* stdio = nullptr;
    // Called from a thread of its own when the flow changes, at most once a second, with the lines not
    // written so far; `error` is the errno of a stream that refuses lines.
    void (*report)(Flow now, std::uint64_t not_written, int error) = nullptr;
    // Makes the line that goes out ahead of the first lines written after some were not, once the stream
    // takes lines again; for a stream that has nowhere else to say so.
    std::string (*gap_notice)(std::uint64_t not_written) = nullptr;
};

class LineWriter {
public:
    // Starts the threads; a writer is never destroyed.
    explicit LineWriter(LineWriterOptions options);
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // `lines` is one or more whole lines, each ending in a line break. Never waits for the stream.
    void write(std::string_view lines);

    // Returns once everything handed over before the call has been written (or given up), or when the
    // deadline has passed; true in the first case. A write under way when time runs out is left running.
    bool flush(std::chrono::steady_clock::time_point deadline);

    // Lines dropped or given up since the start; with `all`, also those still waiting and the batch under
    // way, which is what is lost should the process end now.
    std::uint64_t not_written(bool all);

private:
    struct State;
    State* s_;
};

}  // namespace velmorad::output
