#pragma once
// Waiting in tests for something another thread or program does, with a deadline instead of a fixed sleep.

#include <chrono>
#include <thread>

namespace testing_support {

// Checks `done` every `every` until it holds or `limit` passes; true when it held.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace testing_support
