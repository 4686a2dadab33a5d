#include "velmorad/support/stdout_lines.hpp"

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

#include <poll.h>
#include <unistd.h>

namespace velmorad::stdout_lines {
namespace {

// Waking the writer for each line would cost more than writing the line where it was made; so it is woken
// when lines start to wait, lets them gather for a moment or up to a batch, and writes them in one go.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr std::size_t kBatch = std::size_t{64} << 10;

// Writes all of `text`. A standard output left non-blocking (a terminal another program set so, say) is
// waited for, where the C library would drop what it could not write at once. On a real failure (a closed
// pipe, a full disk) the rest of the batch is given up: there is nowhere else for it to go.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

class Writer {
public:
    Writer() {
        std::thread([this] { run(); }).detach();
        // Lines still waiting when the process ends normally go out before the C library flushes its
        // streams for the last time.
        std::atexit([] { stdout_lines::flush(); });
    }

    void write(std::string_view lines) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return waiting_.empty() || waiting_.size() + lines.size() <= kWaitingLimit; });
        const std::size_t before = waiting_.size();
        waiting_.append(lines);
        handed_ += lines.size();
        if (before == 0 || (before < kBatch && waiting_.size() >= kBatch)) work_.notify_one();
    }

    void flush() {
        std::unique_lock lock(mu_);
        const std::uint64_t target = handed_;
        if (written_ >= target) return;
        hurry_ = true;
        work_.notify_one();
        written_cv_.wait(lock, [&] { return written_ >= target; });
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
            room_.notify_all();
            ::flockfile(stdout);
            // What other code printed goes out first, then the batch, past the stream's buffer.
            ::fflush_unlocked(stdout);
            write_all(::fileno_unlocked(stdout), out);
            ::funlockfile(stdout);
            const std::size_t written = out.size();
            out.clear();
            // A burst (or standard output stopping) may have grown the buffer far beyond an ordinary batch.
            if (out.capacity() > 2 * kBatch) out.shrink_to_fit();
            lock.lock();
            written_ += written;
            written_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable work_;        // lines started to wait, a batch is full, or a flush is asked for
    std::condition_variable room_;        // the waiting lines were taken
    std::condition_variable written_cv_;  // a batch went out
    std::string waiting_;
    bool hurry_ = false;         // a flush waits: write without gathering
    std::uint64_t handed_ = 0;   // bytes handed over since the start
    std::uint64_t written_ = 0;  // bytes written since the start
};

std::atomic<Writer*> started{nullptr};

Writer& writer() {
    // Started by the first line and never destroyed: I/O threads may still hand over lines while the
    // process ends.
    static Writer* instance = [] {
        auto* w = new Writer;
        started.store(w);
        return w;
    }();
    return *instance;
}

}  // namespace

void write(std::string_view lines) { writer().write(lines); }

void flush() {
    if (Writer* w = started.load()) w->flush();
}

}  // namespace velmorad::stdout_lines
