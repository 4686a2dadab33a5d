/*
 * Keeps replies in arrival order, each with the time it becomes due; take sleeps on a condition
 * variable until the front reply is due, a push wakes it, or the deadline passes.
 */
#include "reply_queue.hpp"

namespace chipsim {

void ReplyQueue::push(Reply reply) {
    {
        std::lock_guard lock(mu_);
        pending_.push_back(Pending{std::move(reply.bytes), Clock::now() + reply.delay});
    }
    changed_.notify_all();
}

std::optional<Bytes> ReplyQueue::take(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto now = Clock::now();
        // Only the front is checked, so a later reply with a shorter delay never overtakes an
        // earlier one.
        if (!pending_.empty() && pending_.front().due <= now) {
            Bytes out = std::move(pending_.front().bytes);
            pending_.pop_front();
            return out;
        }
        if (now >= deadline) return std::nullopt;
        auto wake = deadline;
        if (!pending_.empty() && pending_.front().due < wake) wake = pending_.front().due;
        changed_.wait_until(lock, wake);
    }
}

// The earliest time point is already past, so this never waits.
std::optional<Bytes> ReplyQueue::tryTake() { return take(Clock::time_point::min()); }

void ReplyQueue::clear() {
    std::lock_guard lock(mu_);
    pending_.clear();
}

}  // namespace chipsim
