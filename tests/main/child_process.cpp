/*
 * Starts a program with standard error and output on pipes and standard input from /dev/null, a
 * pipe or a pseudo-terminal. The parent keeps the pipes' read ends and, with a terminal, the
 * master twice: inFd_ for typing and termFd_ for reading what the program writes to the terminal.
 * pump polls the read descriptors, appends to err_, out_ and term_, and closes each at end or
 * error. waitFor and waitExit loop over pump until text shows up, the child is reaped or a
 * deadline passes. The destructor kills and reaps the child only while status_ is still empty.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {
namespace {

// Reads errno for the message, so it must be called straight after the call that failed, before
// anything else can change errno.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Stdin in, const std::string& cwd) {
    int errPipe[2], outPipe[2], inPipe[2] = {-1, -1};
    int master = -1, slave = -1;
    // Close-on-exec drops the child's copies of the ends it does not use at exec; dup2 onto 0, 1
    // and 2 leaves those copies without the flag.
    check(::pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
    check(::pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
    if (in == Stdin::pipe) check(::pipe2(inPipe, O_CLOEXEC) == 0, "pipe");
    const bool terminal = in == Stdin::terminal || in == Stdin::nonblockingTerminal;
    if (terminal) check(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");

    std::vector<char*> args;
    // The argument vector is built before fork because the child may only make async-signal-safe
    // calls, and allocating is not one.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        int stdinFd = -1;
        if (in == Stdin::null) stdinFd = ::open("/dev/null", O_RDONLY);
        if (in == Stdin::pipe) stdinFd = inPipe[0];
        // setsid makes the child lead a new session, and TIOCSCTTY then makes the slave that
        // session's controlling terminal.
        if (terminal) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            if (in == Stdin::nonblockingTerminal) ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
            stdinFd = slave;
        }
        ::dup2(stdinFd, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        // Leaves the parent holding the only master.
        if (master >= 0) ::close(master);
        // Status 126 means the working directory could not be entered; 127 means execv failed.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    errFd_ = errPipe[0];
    outFd_ = outPipe[0];
    if (in == Stdin::pipe) {
        ::close(inPipe[0]);
        inFd_ = inPipe[1];
    }
    if (terminal) {
        ::close(slave);
        inFd_ = master;
        // termFd_ is a separate descriptor for reading, so closeInput can close inFd_ and reading
        // the terminal still goes on.
        termFd_ = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    }
    // openpty does not have to set close-on-exec on the master, so it is set here; a pipe end
    // already has it from pipe2.
    if (inFd_ >= 0) ::fcntl(inFd_, F_SETFD, FD_CLOEXEC);
}

ChildProcess::~ChildProcess() {
    // A child never reaped is killed and waited for, so it neither runs on nor stays a zombie.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    for (int fd : {errFd_, outFd_, inFd_, termFd_})
        if (fd >= 0) ::close(fd);
}

void ChildProcess::pump(std::chrono::milliseconds wait) {
    int* fdp[3] = {&errFd_, &outFd_, &termFd_};
    std::string* sinks[3] = {&err_, &out_, &term_};
    pollfd fds[3];
    for (int i = 0; i < 3; ++i) fds[i] = {*fdp[i], POLLIN, 0};
    if (::poll(fds, 3, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 3; ++i) {
        // A hangup is read too, so that the read's 0 or EIO closes the descriptor; otherwise poll
        // would keep reporting it.
        if (*fdp[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(*fdp[i], buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // A terminal whose other side nobody holds any more reads as EIO.
            ::close(*fdp[i]);
            *fdp[i] = -1;  // poll ignores negative descriptors
        }
    }
}

bool ChildProcess::waitFor(const std::string& sink, const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (sink.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With both pipes closed nothing more can reach err_ or out_, so waiting is pointless.
        if (left.count() <= 0 || (errFd_ < 0 && outFd_ < 0)) return false;
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds limit) { return waitFor(err_, text, limit); }

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds limit) { return waitFor(out_, text, limit); }

pid_t ChildProcess::terminalForeground() const { return termFd_ >= 0 ? ::tcgetpgrp(termFd_) : -1; }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Pumping between nonblocking waitpid calls keeps the pipes drained, so a child writing a
        // lot does not block on a full pipe and never exit.
        pump(std::chrono::milliseconds(20));
    }
    // Drain what is left: the pipes close once the child and its descendants are gone.
    auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((errFd_ >= 0 || outFd_ >= 0) && std::chrono::steady_clock::now() < drainUntil) pump(std::chrono::milliseconds(20));
    return status_;
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

void ChildProcess::type(const std::string& text) {
    // A single write; a short write throws.
    ssize_t n = ::write(inFd_, text.data(), text.size());
    check(n == static_cast<ssize_t>(text.size()), "write to child");
}

void ChildProcess::closeInput() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
}

}  // namespace testing_support
