#pragma once
// Opening and reading a file on a thread that must never wait for a disk (an I/O thread): the kernel is
// asked to do the work from what it holds in memory (the name lookup cache, the page cache) or to say at
// once that it cannot, and the caller then hands the work to the worker pool, which may wait. A kernel
// that lacks these modes is asked once; from then on every call says it cannot, at no cost.

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

namespace velmorad::router {

// openat2(dirfd, path, flags) with `resolve` and RESOLVE_CACHED. -1 with errno EAGAIN when that would have
// to wait (also when the kernel cannot tell); otherwise as openat2.
int open_cached(int dirfd, const char* path, int flags, std::uint64_t resolve);

// One preadv2 with RWF_NOWAIT: the bytes it gave, fewer than asked when the rest is not in memory, 0 when
// it gave none for whatever reason (not in memory, the end of the file, an error). The caller reads what is
// missing where it may wait; that read also tells a real error or a file that ended early.
std::size_t read_cached(int fd, std::span<char> into, off_t at);

// For tests, to stand in for a cold cache: opens say they would wait while `opens_wait`, and a read gives
// at most `read_limit` bytes. The default pretends nothing.
struct ColdCache {
    bool opens_wait = false;
    std::size_t read_limit = SIZE_MAX;
};
void pretend_cold_cache(ColdCache cold);

}  // namespace velmorad::router
