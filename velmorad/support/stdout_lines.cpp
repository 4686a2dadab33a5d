#include "velmorad/support/stdout_lines.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "velmorad/support/log.hpp"
#include "velmorad/support/write_all.hpp"

namespace velmorad::stdout_lines {
namespace {

// Waking the writer for each line would cost more than writing the line where it was made; so it is woken
// when lines start to wait, lets them gather for a moment or up to a batch, and writes them in one go.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr std::size_t kBatch = std::size_t{64} << 10;

// Standard output that takes lines in fits and starts would otherwise fill standard error with notices.
constexpr auto kReportPause = std::chrono::seconds(1);

std::uint64_t count_lines(std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

enum class Output { flowing, stalled, closed };

class Writer {
public:
    Writer() {
        std::thread([this] { run(); }).detach();
        std::thread([this] { report(); }).detach();
        // Lines still waiting when the process ends normally go out before the C library flushes its
        // streams for the last time, unless standard output takes nothing.
        std::atexit([] { stdout_lines::flush(std::chrono::seconds(1)); });
    }

    void write(std::string_view lines) {
        std::lock_guard lock(mu_);
        if (!waiting_.empty() && waiting_.size() + lines.size() > kWaitingLimit) {
            // Answering must not wait for whoever reads standard output; the count is all that is kept.
            not_written_ += count_lines(lines);
            if (output_ == Output::flowing) {
                output_ = Output::stalled;
                report_cv_.notify_one();
            }
            return;
        }
        const std::size_t before = waiting_.size();
        waiting_.append(lines);
        handed_ += lines.size();
        if (before == 0 || (before < kBatch && waiting_.size() >= kBatch)) work_.notify_one();
    }

    bool flush(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        const std::uint64_t target = handed_;
        if (done_ >= target) return true;
        hurry_ = true;
        work_.notify_one();
        const auto done = [&] { return done_ >= target; };
        if (deadline != std::chrono::steady_clock::time_point::max()) return written_cv_.wait_until(lock, deadline, done);
        written_cv_.wait(lock, done);
        return true;
    }

    // Lines not written so far, counting those still waiting and the batch under way when `all` is asked.
    std::uint64_t not_written(bool all) {
        std::lock_guard lock(mu_);
        std::uint64_t n = not_written_;
        if (all) n += count_lines(waiting_) + (done_ < handed_ ? in_flight_lines_.load() : 0);
        return n;
    }

private:
    [[noreturn]] void run() {
        std::string out;
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return !waiting_.empty(); });
            work_.wait_for(lock, kGather, [&] { return hurry_ || waiting_.size() >= kBatch; });
            hurry_ = false;
            out.swap(waiting_);
            lock.unlock();
            in_flight_lines_ = count_lines(out);
            ::flockfile(stdout);
            // What other code printed goes out first, then the batch, past the stream's buffer.
            ::fflush_unlocked(stdout);
            bool closed = false;
            const std::uint64_t lost = put(::fileno_unlocked(stdout), out, closed);
            ::funlockfile(stdout);
            const std::size_t taken = out.size();
            out.clear();
            // A burst may have grown the buffer far beyond an ordinary batch.
            if (out.capacity() > 2 * kBatch) out.shrink_to_fit();
            lock.lock();
            done_ += taken;
            not_written_ += lost;
            in_flight_lines_ = 0;
            const Output now = closed ? Output::closed : lost > 0 ? output_ : Output::flowing;
            if (now != output_) {
                output_ = now;
                report_cv_.notify_one();
            }
            written_cv_.notify_all();
        }
    }

    // Writes the batch after what a failed write left of a line; returns how many of its lines were given
    // up. Only whole lines come out: a write that fails within a line owes the rest of it to the next
    // batch, and the lines after it are given up (there is nowhere else for them to go). A reader that has
    // gone (EPIPE) will never take the rest of a line, so nothing is owed to it.
    std::uint64_t put(int fd, std::string_view batch, bool& closed) {
        if (!owed_.empty()) {
            const output::Written w = output::write_all(fd, owed_);
            owed_.erase(0, w.bytes);
            if (w.error != 0) {
                closed = w.error == EPIPE;
                if (closed) owed_.clear();
                return count_lines(batch);
            }
        }
        const output::Written w = output::write_all(fd, batch);
        if (w.error == 0) return 0;
        closed = w.error == EPIPE;
        std::string_view rest = batch.substr(w.bytes);
        if (!closed && w.bytes > 0 && batch[w.bytes - 1] != '\n') {
            const std::size_t end = std::min(rest.find('\n'), rest.size() - 1);
            owed_.assign(rest.substr(0, end + 1));
            rest.remove_prefix(end + 1);
        }
        return count_lines(rest);
    }

    // Says on standard error what became of the lines whenever the state of standard output changes; a
    // thread of its own, as standard error may take nothing either.
    [[noreturn]] void report() {
        std::unique_lock lock(mu_);
        for (;;) {
            report_cv_.wait(lock, [&] { return output_ != reported_; });
            reported_ = output_;
            const std::uint64_t lost = not_written_;
            lock.unlock();
            constexpr std::string_view state[] = {"takes lines again", "takes nothing", "is closed"};
            logx::printf("request log: {} lines not written, standard output {}", lost,
                         state[static_cast<int>(reported_)]);
            std::this_thread::sleep_for(kReportPause);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable work_;        // lines started to wait, a batch is full, or a flush is asked for
    std::condition_variable written_cv_;  // a batch went out
    std::condition_variable report_cv_;   // standard output started or stopped taking lines
    std::string waiting_;
    std::string owed_;           // the writer's: the rest of a line a failed write began
    bool hurry_ = false;         // a flush waits: write without gathering
    std::uint64_t handed_ = 0;   // bytes taken in since the start
    std::uint64_t done_ = 0;     // of those, bytes written or given up
    std::uint64_t not_written_ = 0;           // lines dropped or given up since the start
    std::atomic<std::uint64_t> in_flight_lines_{0};  // lines in the batch being written
    Output output_ = Output::flowing;
    Output reported_ = Output::flowing;  // the reporter's: the state standard error was last told
};

std::atomic<Writer*> started{nullptr};

Writer& writer() {
    // Started by the first line and never destroyed: I/O threads may still hand over lines while the
    // process ends.
    static Writer* instance = [] {
        auto* w = new Writer;
        started.store(w);
        // The process's last flush takes these lines out first; until the writer starts there are none.
        logx::before_flush(finish);
        return w;
    }();
    return *instance;
}

}  // namespace

void write(std::string_view lines) { writer().write(lines); }

std::chrono::steady_clock::time_point after(std::chrono::milliseconds limit) {
    if (limit == std::chrono::milliseconds::max()) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + limit;
}

bool flush(std::chrono::milliseconds limit) {
    Writer* w = started.load();
    return w == nullptr || w->flush(after(limit));
}

std::uint64_t not_written() {
    Writer* w = started.load();
    return w == nullptr ? 0 : w->not_written(false);
}

void finish(std::chrono::milliseconds limit) {
    Writer* w = started.load();
    if (w == nullptr) return;
    const bool all = !w->flush(after(limit));
    if (const std::uint64_t lost = w->not_written(all); lost > 0) {
        logx::printf("request log: {} lines not written", lost);
    }
}

}  // namespace velmorad::stdout_lines
