#pragma once
// Reading files without holding an I/O thread: opening and reading from what the kernel holds in memory
// (the name lookup cache, the page cache), the part of an open file an answer sends (FilePart), and the
// source that streams such a part one bounded buffer at a time (FileSource).
//
// On a thread that must never wait for a disk (an I/O thread) the kernel is asked to do the work from
// memory or to say at once that it cannot, and the caller then hands the work to the worker pool, which
// may wait. A kernel that lacks these modes is asked once; from then on every call says it cannot, at no
// cost.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include <boost/system/error_code.hpp>
#include <sys/types.h>

#include "common/fd.hpp"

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

// The part of an open file that an answer sends (the whole file or one byte range). The listener sends it
// one bounded buffer at a time, read on the I/O thread when it is in memory and in the worker pool, which
// may wait for the disk, when it is not.
class FilePart {
public:
    FilePart() = default;
    FilePart(Fd fd, std::uint64_t offset, std::uint64_t length)
        : fd_(std::move(fd)), offset_(offset), length_(length) {}

    std::uint64_t size() const { return length_; }
    // Fills `into` with the bytes that begin `at` bytes into the part (at + into.size() <= size()), with
    // pread, so that the descriptor's own offset never matters. A file that ends before the part does
    // (it shrank while it was sent) fails like a read error: the answer's length is already promised.
    boost::system::error_code read(std::uint64_t at, std::span<char> into) const;
    // The same without waiting, from memory only: the bytes it gave, from the first on (see read_cached).
    std::size_t read_cached(std::uint64_t at, std::span<char> into) const;

private:
    Fd fd_;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
};

// A file answer is read in parts of at most this size, into one buffer per answer: a slow reader holds
// 64 KiB, not the file. A file that fits in one part (the index page, the icon, most scripts and styles)
// is read whole in one step, and its buffer is only as large as the file.
inline constexpr std::size_t kFilePart = 64 * 1024;

// The part of a file an answer still has to send and the buffer it is read into. The I/O thread reads
// what of a piece the kernel has in memory and writes from the buffer; the pool reads the rest of a piece
// that is not in memory, from where the I/O thread stopped. The two take turns, handing over through a post.
struct FileSource {
    explicit FileSource(FilePart p)
        : part(std::move(p)),
          buffer(std::make_unique_for_overwrite<char[]>(std::min<std::uint64_t>(part.size(), kFilePart))) {}

    // Bytes the piece in the buffer still lacks; none once it is whole or the part has been read to its end.
    std::size_t missing() const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kFilePart - filled, part.size() - done));
    }

    // Reads what of the piece is in memory, without waiting; true once the piece is whole.
    bool read_cached() {
        const std::size_t got = part.read_cached(done, {buffer.get() + filled, missing()});
        done += got;
        filled += got;
        return missing() == 0;
    }

    // Reads the rest of the piece; may wait for the disk, so it runs in a pool only.
    void read_rest(const std::function<void()>& before_read) {
        const std::size_t n = missing();
        if (before_read) before_read();
        error = part.read(done, {buffer.get() + filled, n});
        done += n;
        filled += n;
    }

    // Gives the piece to the writer; the buffer may be filled again once the writer has sent it.
    std::size_t take() { return std::exchange(filled, 0); }

    FilePart part;
    std::unique_ptr<char[]> buffer;
    std::uint64_t done = 0;               // bytes of the part read so far
    std::size_t filled = 0;               // bytes of the buffer read and not yet given to the writer
    boost::system::error_code error;      // of the last read in the pool
};

}  // namespace velmorad::router
