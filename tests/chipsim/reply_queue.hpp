#pragma once
// The chip's IN endpoint: replies wait here, in order, until the host reads them. A reply that comes too
// late for one read stays for the next, as it would in a real device's buffer.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "chip_side.hpp"

namespace chipsim {

class ReplyQueue {
public:
    using Clock = std::chrono::steady_clock;

    void push(Reply reply);
    // The first reply once it is due, waiting until the deadline at most.
    std::optional<Bytes> take(Clock::time_point deadline);
    // The first reply if it is already due.
    std::optional<Bytes> tryTake();
    void clear();

private:
    struct Pending {
        Bytes bytes;
        Clock::time_point due;
    };
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Pending> pending_;
};

}  // namespace chipsim
