/*
 * Implements the no-wait open and read. Each asks the kernel for its cached-only mode and answers
 * "would wait" (-1 with EAGAIN, or 0 bytes) when that mode fails. Process-wide flags remember a
 * kernel that lacks the mode, and pretend_cold_cache sets the flags that tests use to force the
 * same answers. Both of FilePart's reads address the file at offset_ plus the position within the
 * part.
 */
#include "velmorad/router/file_reads.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velmorad::router {
namespace {

// Kernels before 5.12 reject RESOLVE_CACHED, and some file systems RWF_NOWAIT; a filter may forbid openat2.
std::atomic<bool> opens_supported{true};
// Relaxed ordering is enough: each flag is read and written on its own and only ever turns a call
// into "would wait".
std::atomic<bool> reads_supported{true};

std::atomic<bool> opens_wait{false};
std::atomic<std::size_t> read_limit{SIZE_MAX};

}  // namespace

int open_cached(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    // Once the mode has been refused, or a test pretends the cache is cold, every call fails at
    // once without a system call.
    if (!opens_supported.load(std::memory_order_relaxed) || opens_wait.load(std::memory_order_relaxed)) {
        errno = EAGAIN;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve | RESOLVE_CACHED;
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EINVAL or ENOSYS is taken to mean that openat2 or RESOLVE_CACHED is missing; the flag is
    // remembered, and this call also reports EAGAIN so that the caller retries in the pool.
    if (fd < 0 && (errno == EINVAL || errno == ENOSYS)) {
        opens_supported.store(false, std::memory_order_relaxed);
        errno = EAGAIN;
    } else if (fd < 0 && errno == EPERM) {
        // A filter that forbids openat2, or a file that may not be opened: the pool's open tells which.
        errno = EAGAIN;
    }
    return static_cast<int>(fd);
}

std::size_t read_cached(int fd, std::span<char> into, off_t at) {
    if (!reads_supported.load(std::memory_order_relaxed)) return 0;
    // The test limit caps the read: a limit of 4096 on a 65536-byte span asks for at most 4096
    // bytes.
    iovec iov{into.data(), std::min(into.size(), read_limit.load(std::memory_order_relaxed))};
    // An empty span returns 0 before any system call.
    if (iov.iov_len == 0) return 0;
    for (;;) {
        const ssize_t got = ::preadv2(fd, &iov, 1, at, RWF_NOWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
            reads_supported.store(false, std::memory_order_relaxed);
        }
        return 0;
    }
}

void pretend_cold_cache(ColdCache cold) {
    opens_wait.store(cold.opens_wait, std::memory_order_relaxed);
    read_limit.store(cold.read_limit, std::memory_order_relaxed);
}

boost::system::error_code FilePart::read(std::uint64_t at, std::span<char> into) const {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n =
            ::pread(fd_.get(), into.data() + got, into.size() - got, static_cast<off_t>(offset_ + at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, boost::system::system_category()};
        // A read of 0 bytes means the file ended before the part did, and the loop would otherwise
        // spin forever.
        if (n == 0) return boost::beast::http::error::partial_message;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::size_t FilePart::read_cached(std::uint64_t at, std::span<char> into) const {
    return router::read_cached(fd_.get(), into, static_cast<off_t>(offset_ + at));
}

}  // namespace velmorad::router
