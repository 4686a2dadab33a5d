// The exchange lock: turns in arrival order, and the refusal of the exchanges that wait when the chip is
// found silent.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testing/wait.hpp"
#include "velmorad/device/exchange_lock.hpp"

namespace velmorad {
namespace {

// Starts `body` on a thread once the lock has `before` waiters, and returns once it waits too, so the
// threads queue in the order they are started.
void queueUp(ExchangeLock& lock, std::vector<std::thread>& threads, std::function<void()> body) {
    const std::size_t before = lock.waiting();
    threads.emplace_back(std::move(body));
    // Bounded: a lock that never counts the waiter fails the test, which then goes on to let its threads end.
    EXPECT_TRUE(testing_support::eventually([&] { return lock.waiting() != before; }, std::chrono::seconds(30),
                                            std::chrono::milliseconds(1)));
}

TEST(ExchangeLock, WaitersAreServedInArrivalOrder) {
    ExchangeLock lock;
    lock.lock();
    std::mutex orderMu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        queueUp(lock, threads, [&, i] {
            std::lock_guard held(lock);
            std::lock_guard o(orderMu);
            order.push_back(i);
        });
    }
    EXPECT_EQ(lock.waiting(), 8u);
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(lock.waiting(), 0u);
}

// Refusable waiters leave at once, while the holder still holds the lock; a waiter that may not be refused
// keeps its place, and so does whoever arrives after the refusal.
TEST(ExchangeLock, RefusalSendsAwayOnlyRefusableWaitersOfThatMoment) {
    ExchangeLock lock;
    lock.lock();
    std::atomic<int> refused{0};
    std::mutex orderMu;
    std::vector<int> served;
    auto waiter = [&](int id, bool refusable) {
        return [&, id, refusable] {
            if (!lock.acquire(refusable)) {
                ++refused;
                return;
            }
            {
                std::lock_guard o(orderMu);
                served.push_back(id);
            }
            lock.unlock();
        };
    };
    std::vector<std::thread> threads;
    queueUp(lock, threads, waiter(1, true));
    queueUp(lock, threads, waiter(2, false));  // the probe
    queueUp(lock, threads, waiter(3, true));
    lock.refuseWaiting();
    EXPECT_TRUE(testing_support::eventually([&] { return refused >= 2; }, std::chrono::seconds(30),
                                            std::chrono::milliseconds(1)));
    EXPECT_EQ(lock.waiting(), 1u);
    queueUp(lock, threads, waiter(4, true));  // came after the refusal
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(served, (std::vector<int>{2, 4}));
    // The turns of the ones that left were skipped: the lock is free again.
    EXPECT_TRUE(lock.acquire(true));
    lock.unlock();
}

}  // namespace
}  // namespace velmorad
