#pragma once
// ExchangeLock: the lock a Device's exchanges take in turn, served strictly in arrival order.
//
// A plain mutex lets a thread that keeps coming back (a busy API) win again and again, so the heartbeat
// could wait behind any number of exchanges that arrived after it. Here every lock() draws a ticket and
// tickets are served in order: a newcomer waits at most for the exchanges that were already waiting.
//
// A chip that went silent would otherwise cost every waiting exchange a full reply time-out of its own.
// refuseWaiting() marks every ticket drawn so far (and not yet served) as refused: each such waiter that
// asked to be refusable leaves the queue at once, without the lock, and its acquire() says so. Tickets
// drawn after the call, and waiters that are not refusable, are served as usual.
//
// Satisfies Lockable's lock()/unlock(), so std::lock_guard and std::unique_lock work as with a mutex.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace velmorad {

class ExchangeLock {
public:
    // Waits for this caller's turn and takes the lock; true when taken. A refusable caller that was waiting
    // when refuseWaiting() ran returns false and holds nothing.
    bool acquire(bool refusable);

    void lock() { (void)acquire(false); }
    void unlock();

    // Refuses every refusable exchange waiting now; the holder itself keeps the lock.
    void refuseWaiting();

    // How many callers wait for their turn (the holder not counted).
    std::size_t waiting() const;

private:
    // Moves the turn past tickets whose owners left the queue.
    void advance();

    mutable std::mutex m_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;     // the ticket whose turn it is (held, or about to be taken)
    std::uint64_t refusedBelow_ = 0;  // tickets below this were waiting at the last refuseWaiting()
    bool held_ = false;
    std::set<std::uint64_t> left_;  // tickets above serving_ whose owners were refused and left
};

}  // namespace velmorad
