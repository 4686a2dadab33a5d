#include "velmorad/support/line_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include "velmorad/support/write_all.hpp"

namespace velmorad::output {
namespace {

// Waking the writer for each line would cost more than writing the line where it was made; so it is woken
// when lines start to wait, lets them gather for a moment or up to a batch, and writes them in one go.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr std::size_t kBatch = std::size_t{64} << 10;

// A stream that takes lines in fits and starts would otherwise fill its report's stream with notices.
constexpr auto kReportPause = std::chrono::seconds(1);

constexpr std::size_t kNoGap = std::string::npos;

std::uint64_t count_lines(std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// What became of one batch.
struct Put {
    std::uint64_t lost = 0;  // lines given up
    std::size_t bytes = 0;   // of the batch, how much went out (a line begun counts as going out)
    int error = 0;
};

}  // namespace

struct LineWriter::State {
    explicit State(LineWriterOptions o) : options(o), pid(::getpid()) {}

    [[noreturn]] void run() {
        std::string out;
        std::unique_lock lock(mu);
        for (;;) {
            work.wait(lock, [&] { return !waiting.empty(); });
            work.wait_for(lock, kGather, [&] { return hurry || waiting.size() >= kBatch; });
            hurry = false;
            out.swap(waiting);
            const std::size_t gap = std::exchange(gap_at, kNoGap);
            const std::uint64_t lost_so_far = not_written;
            lock.unlock();
            in_flight_lines = count_lines(out);
            std::string notice;
            if (gap != kNoGap) {
                notice = options.gap_notice(lost_so_far);
                out.insert(gap, notice);
            }
            if (options.stdio != nullptr) {
                ::flockfile(options.stdio);
                // What other code printed goes out first, then the batch, past the stream's buffer.
                ::fflush_unlocked(options.stdio);
            }
            Put done = put(out);
            if (options.stdio != nullptr) ::funlockfile(options.stdio);
            // The notice is no line of anybody's; lost, it is said again with the next count.
            if (gap != kNoGap && done.error != 0 && done.bytes <= gap) --done.lost;
            const std::size_t taken = out.size() - notice.size();
            out.clear();
            // A burst may have grown the buffer far beyond an ordinary batch.
            if (out.capacity() > 2 * kBatch) out.shrink_to_fit();
            lock.lock();
            done_bytes += taken;
            not_written += done.lost;
            in_flight_lines = 0;
            if (done.lost > 0 && options.gap_notice != nullptr) gap_at = 0;
            const Flow now = done.error == 0 ? Flow::flowing : done.error == EPIPE ? Flow::closed : Flow::refused;
            if (now != flow) {
                flow = now;
                error = done.error;
                report_cv.notify_one();
            }
            written_cv.notify_all();
        }
    }

    // Writes the batch after what a failed write left of a line. Only whole lines come out: a write that
    // fails within a line owes the rest of it to the next batch, and the lines after it are given up (there
    // is nowhere else for them to go). A reader that has gone (EPIPE) will never take the rest of a line,
    // so nothing is owed to it.
    Put put(std::string_view batch) {
        Put done;
        if (!owed.empty()) {
            const Written w = write_all(options.fd, owed);
            owed.erase(0, w.bytes);
            if (w.error != 0) {
                if (w.error == EPIPE) owed.clear();
                done.lost = count_lines(batch);
                done.error = w.error;
                return done;
            }
        }
        const Written w = write_all(options.fd, batch);
        done.bytes = w.bytes;
        done.error = w.error;
        if (w.error == 0) return done;
        std::string_view rest = batch.substr(w.bytes);
        if (w.error != EPIPE && w.bytes > 0 && batch[w.bytes - 1] != '\n') {
            const std::size_t end = std::min(rest.find('\n'), rest.size() - 1);
            owed.assign(rest.substr(0, end + 1));
            rest.remove_prefix(end + 1);
        }
        done.lost = count_lines(rest);
        return done;
    }

    // Tells the flow's changes; a thread of its own, as the stream that is told may take nothing either.
    [[noreturn]] void report() {
        std::unique_lock lock(mu);
        for (;;) {
            report_cv.wait(lock, [&] { return flow != reported; });
            reported = flow;
            const std::uint64_t lost = not_written;
            const int why = error;
            lock.unlock();
            options.report(reported, lost, why);
            std::this_thread::sleep_for(kReportPause);
            lock.lock();
        }
    }

    const LineWriterOptions options;
    const pid_t pid;  // of the process whose threads these are
    std::mutex mu;
    std::condition_variable work;        // lines started to wait, a batch is full, or a flush is asked for
    std::condition_variable written_cv;  // a batch went out
    std::condition_variable report_cv;   // the flow changed
    std::string waiting;
    std::size_t gap_at = kNoGap;  // where in `waiting` lines not written yet untold lie
    std::string owed;             // the writer's: the rest of a line a failed write began
    bool hurry = false;           // a flush waits: write without gathering
    std::uint64_t handed = 0;     // bytes taken in since the start
    std::uint64_t done_bytes = 0;  // of those, bytes written or given up
    std::uint64_t not_written = 0;  // lines dropped or given up since the start
    std::atomic<std::uint64_t> in_flight_lines{0};  // lines in the batch being written
    Flow flow = Flow::flowing;
    int error = 0;                     // with `flow` refused: why
    Flow reported = Flow::flowing;     // the reporter's: the flow last told
};

LineWriter::LineWriter(LineWriterOptions options) : s_(new State(options)) {
    std::thread([s = s_] { s->run(); }).detach();
    if (options.report != nullptr) std::thread([s = s_] { s->report(); }).detach();
}

void LineWriter::write(std::string_view lines) {
    if (::getpid() != s_->pid) {
        // A forked child: the threads stayed with the parent, and the lock may have too.
        (void)write_all(s_->options.fd, lines);
        return;
    }
    std::lock_guard lock(s_->mu);
    if (!s_->waiting.empty() && s_->waiting.size() + lines.size() > s_->options.waiting_limit) {
        // The caller must not wait for whoever reads the stream; the count is all that is kept.
        s_->not_written += count_lines(lines);
        if (s_->gap_at == kNoGap && s_->options.gap_notice != nullptr) s_->gap_at = s_->waiting.size();
        if (s_->flow == Flow::flowing) {
            s_->flow = Flow::stalled;
            s_->report_cv.notify_one();
        }
        return;
    }
    const std::size_t before = s_->waiting.size();
    s_->waiting.append(lines);
    s_->handed += lines.size();
    if (before == 0 || (before < kBatch && s_->waiting.size() >= kBatch)) s_->work.notify_one();
}

bool LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
    if (::getpid() != s_->pid) return true;
    std::unique_lock lock(s_->mu);
    const std::uint64_t target = s_->handed;
    const auto done = [&] { return s_->done_bytes >= target; };
    if (done()) return true;
    s_->hurry = true;
    s_->work.notify_one();
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        return s_->written_cv.wait_until(lock, deadline, done);
    }
    s_->written_cv.wait(lock, done);
    return true;
}

std::uint64_t LineWriter::not_written(bool all) {
    std::lock_guard lock(s_->mu);
    std::uint64_t n = s_->not_written;
    if (all) n += count_lines(s_->waiting) + (s_->done_bytes < s_->handed ? s_->in_flight_lines.load() : 0);
    return n;
}

}  // namespace velmorad::output
