#pragma once
// Whether the one who asked for the work this thread is doing still waits for its answer. The HTTPS
// listener sets a check around a request's work in the device pool; the device manager asks it once the
// chip is its turn, so that a command nobody waits for any more is not sent, and the request log asks it
// when the answer is due. Work that runs under no check counts as awaited.
//
// Threads: the check belongs to the thread that set it (thread-local), so nothing is shared or locked.

#include <functional>

namespace velmorad::caller {

// True while the caller waits. Called on the thread that set it, any number of times; it must be cheap.
using Check = std::function<bool()>;

// Installs a check for the lifetime of the scope on this thread; the one it replaced comes back after.
class WaitScope {
public:
    explicit WaitScope(Check check);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    Check previous_;
};

// Whether the caller of this thread's work still waits: the check's answer, true without a scope.
bool Waiting();

}  // namespace velmorad::caller
