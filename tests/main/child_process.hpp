#pragma once
// A program under test, started with its standard error (and output) captured and its standard input
// from nothing, from a pipe, or from a pseudo-terminal whose other side the test types into. With a
// terminal the program leads a session of its own whose controlling terminal that is, as a login shell
// would; what the program writes to the terminal itself (prompts, echo) is captured too.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// nonblockingTerminal: a terminal whose open file carries O_NONBLOCK, as another program sharing it
// may leave it.
enum class Stdin { null, pipe, terminal, nonblockingTerminal };

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, Stdin in, const std::string& cwd);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard error until it holds `text` or the deadline passes; true when found.
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same for standard output.
    bool waitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the child to end; the raw wait status, or nullopt when it still runs after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // What the child has written so far (complete after waitExit).
    const std::string& err() const { return err_; }
    const std::string& out() const { return out_; }
    // What was written to the terminal on standard input (nothing read so far when there is none).
    const std::string& terminalOutput() {
        pump(std::chrono::milliseconds(0));
        return term_;
    }
    // The foreground process group of the terminal on standard input, or -1.
    pid_t terminalForeground() const;
    pid_t pid() const { return pid_; }

    void signal(int sig);
    // Writes to the terminal or pipe on the child's standard input.
    void type(const std::string& text);
    void closeInput();

private:
    void pump(std::chrono::milliseconds wait);
    bool waitFor(const std::string& sink, const std::string& text, std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int errFd_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    int termFd_ = -1;  // the terminal's side that the program's writes to it come out of
    std::string err_;
    std::string out_;
    std::string term_;
    std::optional<int> status_;
};

}  // namespace testing_support
