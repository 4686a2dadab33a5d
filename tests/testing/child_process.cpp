#include "child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.hpp"

namespace testing_support {
namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Descriptors are owned by an Fd from the start, so that a set-up step that throws leaks none.
using velmorad::Fd;

void makePipe(Fd& read, Fd& write) {
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    read.reset(fds[0]);
    write.reset(fds[1]);
}

void openFile(Fd& fd, const std::filesystem::path& path, int flags) {
    fd.reset(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    check(fd.get() >= 0, "open " + path.string());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : ownGroup_(options.ownGroup) {
    if (argv.empty()) throw std::invalid_argument("no program to run");
    // A program that is not there fails here, with its name, rather than as a child that ends with 127.
    if (argv[0].find('/') != std::string::npos) check(::access(argv[0].c_str(), X_OK) == 0, "cannot start " + argv[0]);

    // Everything the child needs is made before the fork: between fork and exec only async-signal-safe
    // calls are allowed, as other threads of the test may hold the allocator's locks. All descriptors are
    // close-on-exec, so the program gets no more than its three.
    const bool terminal = options.in == Stdin::terminal || options.in == Stdin::nonblockingTerminal;
    Fd childIn, parentIn;
    if (options.in == Stdin::null) openFile(childIn, "/dev/null", O_RDONLY);
    if (options.in == Stdin::pipe) makePipe(childIn, parentIn);
    if (terminal) {
        int master = -1, slave = -1;
        check(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
        parentIn.reset(master);
        childIn.reset(slave);
        check(::fcntl(master, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(slave, F_SETFD, FD_CLOEXEC) == 0, "fcntl");
    }
    Fd outRead, outWrite, errRead, errWrite;
    if (options.outFd >= 0) {
        // The test's own descriptor, dup'ed to standard output in the child.
    } else if (options.outFile.empty()) {
        makePipe(outRead, outWrite);
    } else {
        openFile(outWrite, options.outFile, O_WRONLY | O_CREAT | O_TRUNC);
    }
    if (options.mergeErr || options.errFd >= 0) {
        // Standard error shares standard output's descriptor, or is the test's own, below.
    } else if (options.errFile.empty()) {
        makePipe(errRead, errWrite);
    } else {
        openFile(errWrite, options.errFile, O_WRONLY | O_CREAT | O_TRUNC);
    }
    const int inFd = childIn.get(), outFd = options.outFd >= 0 ? options.outFd : outWrite.get();
    const int errFd = options.errFd >= 0 ? options.errFd : options.mergeErr ? outFd : errWrite.get();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = options.cwd.string();

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        if (terminal) {
            ::setsid();
            ::ioctl(inFd, TIOCSCTTY, 0);
            if (options.in == Stdin::nonblockingTerminal) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
        } else if (options.ownGroup) {
            ::setpgid(0, 0);
        }
        if ((inFd >= 0 && ::dup2(inFd, STDIN_FILENO) < 0) || ::dup2(outFd, STDOUT_FILENO) < 0 ||
            ::dup2(errFd, STDERR_FILENO) < 0)
            ::_exit(127);
        if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) ::_exit(127);
        if (options.uid && ::setuid(*options.uid) != 0) ::_exit(127);
        if (options.umask) ::umask(*options.umask);
        // The test program may end in any way, CTest's SIGKILL at the time limit included, and nothing it
        // started may outlive it. Set after the change of user, which would clear it; a parent that is
        // already gone (the child then has another) is caught by the check.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The child does the same; whichever runs first, the group is there before the test can signal it.
    if (options.ownGroup && !terminal) ::setpgid(pid_, pid_);
    errFd_ = errRead.release();
    outFd_ = outRead.release();
    inFd_ = parentIn.release();
    if (terminal) termFd_ = ::fcntl(inFd_, F_DUPFD_CLOEXEC, 0);
    // The child's ends close here; it holds its own copies.
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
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
        if (left.count() <= 0 || (errFd_ < 0 && outFd_ < 0)) return false;
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
    return waitFor(err_, text, limit);
}

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds limit) {
    return waitFor(out_, text, limit);
}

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
        pump(std::chrono::milliseconds(20));
    }
    // Drain what is left: the pipes close once the child and its descendants are gone.
    auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((errFd_ >= 0 || outFd_ >= 0) && std::chrono::steady_clock::now() < drainUntil) {
        pump(std::chrono::milliseconds(20));
    }
    return status_;
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

void ChildProcess::type(const std::string& text) {
    ssize_t n = ::write(inFd_, text.data(), text.size());
    check(n == static_cast<ssize_t>(text.size()), "write to child");
}

void ChildProcess::closeInput() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
}

int exitCode(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

RunResult run(const std::vector<std::string>& argv, const ProcessOptions& options, std::chrono::milliseconds limit) {
    ChildProcess child(argv, options);
    const std::optional<int> status = child.waitExit(limit);
    if (!status) {
        throw std::runtime_error(argv[0] + " still runs after " + std::to_string(limit.count()) +
                                 " ms; its standard error so far: " + child.err());
    }
    return RunResult{child.out(), child.err(), exitCode(*status)};
}

}  // namespace testing_support
