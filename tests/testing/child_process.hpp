#pragma once
// A program under test, started with its output captured and its standard input from nothing, from a
// pipe, or from a pseudo-terminal whose other side the test types into. With a terminal the program leads
// a session of its own whose controlling terminal that is, as a login shell would; what the program writes
// to the terminal itself (prompts, echo) is captured too.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// nonblockingTerminal: a terminal whose open file carries O_NONBLOCK, as another program sharing it
// may leave it. inherit: the test program's own standard input.
enum class Stdin { null, pipe, terminal, nonblockingTerminal, inherit };

struct ProcessOptions {
    std::filesystem::path cwd{};  // empty: the test program's own
    Stdin in = Stdin::null;
    // Standard output into this file (created, or emptied), where the test can read it while the program
    // runs, instead of a pipe read into out(); a program that writes much and long needs no reader then.
    std::filesystem::path outFile{};
    // The same for standard error and err().
    std::filesystem::path errFile{};
    // Standard output, or standard error, is this descriptor, which the test holds the other side of (a
    // pipe it never reads or has closed, a terminal it stopped); nothing of it is read into out() or err().
    int outFd = -1;
    int errFd = -1;
    // Standard error where standard output goes, so the order of the two streams' lines shows.
    bool mergeErr = false;
    // The program leads a process group of its own, and ending it ends everything it started.
    bool ownGroup = false;
    // The user and group the program runs as (supplementary groups dropped), and its umask.
    std::optional<uid_t> uid{};
    std::optional<gid_t> gid{};
    std::optional<mode_t> umask{};
};

// The child gets SIGKILL when the test program ends, however it ends (a program that passes the same on to
// what it starts, as chipsim_testbed does, takes those along). The kernel sends it when the thread that
// started the child ends, so start a child that must outlive a helper thread from the test's own thread.
// argv[0] is looked up in PATH when it has no slash. When the child cannot take on the user, group or
// directory asked for, or cannot run the program, it ends with status 127.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~ChildProcess();  // kills the child (its group when it leads one) if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard error until it holds `text` or the deadline passes; true when found.
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same for standard output.
    bool waitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the child to end; the raw wait status, or nullopt when it still runs after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // What the child has written so far to the pipes (complete after waitExit).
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
    bool ownGroup_ = false;
    int errFd_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    int termFd_ = -1;  // the terminal's side that the program's writes to it come out of
    std::string err_;
    std::string out_;
    std::string term_;
    std::optional<int> status_;
};

// The exit status, or 128 + the signal that ended the program, as a shell reports it; -1 for neither.
int exitCode(int waitStatus);

// A program run to its end.
struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // as exitCode gives it
};

// Runs the program to its end; throws when it still runs after `limit` (and kills it).
RunResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {},
              std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace testing_support
