#pragma once
// A program under test, started with its standard error (and output) captured and its standard input
// from nothing, from a pipe, or from a pseudo-terminal whose other side the test types into.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

enum class Stdin { null, pipe, terminal };

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, Stdin in, const std::string& cwd);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard error until it holds `text` or the deadline passes; true when found.
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the child to end; the raw wait status, or nullopt when it still runs after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // What the child has written so far (complete after waitExit).
    const std::string& err() const { return err_; }
    const std::string& out() const { return out_; }

    void signal(int sig);
    // Writes to the terminal or pipe on the child's standard input.
    void type(const std::string& text);
    void closeInput();

private:
    void pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int errFd_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    std::string err_;
    std::string out_;
    std::optional<int> status_;
};

}  // namespace testing_support
