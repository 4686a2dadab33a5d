/*
 * Implements the ticket queue: each acquire draws the next ticket under m_ and sleeps on turn_
 * until serving_ reaches it, while unlock and refused leavers move serving_ on past tickets
 * recorded in left_.
 */
#include "velmorad/device/exchange_lock.hpp"

namespace velmorad {

bool ExchangeLock::acquire(bool refusable) {
    std::unique_lock lock(m_);
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return serving_ == ticket || (refusable && ticket < refusedBelow_); });
    if (refusable && ticket < refusedBelow_) {
        if (serving_ == ticket) {
            ++serving_;
            advance();
        } else {
            left_.insert(ticket);
        }
        turn_.notify_all();
        return false;
    }
    held_ = true;
    return true;
}

void ExchangeLock::unlock() {
    {
        std::lock_guard lock(m_);
        held_ = false;
        ++serving_;
        advance();
    }
    turn_.notify_all();
}

void ExchangeLock::refuseWaiting() {
    {
        std::lock_guard lock(m_);
        refusedBelow_ = nextTicket_;
    }
    turn_.notify_all();
}

std::size_t ExchangeLock::waiting() const {
    std::lock_guard lock(m_);
    // Counts tickets from serving_ up to nextTicket_, minus leavers and the holder; e.g.
    // nextTicket_ 5, serving_ 2 held and left_ {3} gives 3 - 1 - 1 = 1, ticket 4.
    return static_cast<std::size_t>(nextTicket_ - serving_) - left_.size() - (held_ ? 1 : 0);
}

void ExchangeLock::advance() {
    while (!left_.empty() && *left_.begin() == serving_) {
        left_.erase(left_.begin());
        ++serving_;
    }
}

}  // namespace velmorad
