#include "common/read_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace velmorad {

namespace {

// Gives `buf` exactly `size` bytes, keeping the first `used`. The string's own growth would round the
// capacity up to twice the old one, past the limit the caller set.
void growTo(std::string& buf, std::size_t used, std::size_t size) {
    std::string bigger;
    bigger.reserve(size);
    bigger.append(buf, 0, used);
    bigger.resize(size);
    buf.swap(bigger);
}

}  // namespace

std::string FileReadError::reason() const {
    std::string text = std::strerror(err);
    if (limit != 0) text += " (more than " + std::to_string(limit) + " bytes)";
    return text;
}

std::string FileReadError::describe(const std::string& path) const {
    return std::string(op) + " " + path + ": " + lower_first(reason());
}

std::expected<std::string, FileReadError> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(FileReadError{"open", errno});
    const FileReadError tooLarge{"read", EFBIG, maxBytes};
    // One byte beyond the limit is what tells a file of exactly the limit from a longer one.
    const std::size_t room = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;

    // A regular file says its size up front; anything else (a device, a FIFO) grows the buffer as it reads.
    std::size_t first = 8192;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<unsigned long long>(st.st_size) > maxBytes) return std::unexpected(tooLarge);
        first = static_cast<std::size_t>(st.st_size) + 1;  // the extra byte sees the end without growing
    }
    std::string content;
    growTo(content, 0, std::min(first, room));
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (used == room) return std::unexpected(tooLarge);
            growTo(content, used, std::min(std::max(used, std::size_t{4096}) * 2, room));
        }
        const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FileReadError{"read", errno});
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    return content;
}

}  // namespace velmorad
