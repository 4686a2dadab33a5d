#pragma once
// Writing a whole text to a descriptor that may be non-blocking, waiting for room at most until a deadline.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace velmorad::output {

struct Written {
    std::size_t bytes = 0;  // how much of the text went out
    int error = 0;          // 0 when all of it did; ETIMEDOUT when the deadline passed first; else errno
};

// Writes all of `text` to `fd`. When the descriptor has no room (it is non-blocking), waits for room until
// `deadline`. A socket is written without waiting (MSG_DONTWAIT) and without SIGPIPE, whatever its own
// mode; other descriptors wait as their own mode says.
Written write_all(int fd, std::string_view text,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                  bool socket = false);

}  // namespace velmorad::output
