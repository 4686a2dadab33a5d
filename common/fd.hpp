#pragma once
// A file descriptor owned by a scope: closed when the scope ends unless released. A failed close is not
// reported; the owners only read, or have already synced what they wrote.

#include <utility>

#include <unistd.h>

namespace velmorad {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace velmorad
