/*
 * Writes a text to a descriptor until every byte is out, an error stops it or the deadline passes;
 * when the descriptor has no room, it polls for room and tries again.
 */
#include "velmorad/support/write_all.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmorad::output {

Written write_all(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline, bool socket) {
    using Clock = std::chrono::steady_clock;
    Written done;
    while (done.bytes < text.size()) {
        const char* from = text.data() + done.bytes;
        const std::size_t size = text.size() - done.bytes;
        const ssize_t n = socket ? ::send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, from, size);
        if (n > 0) {
            done.bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that returns zero counts as EIO, so the loop cannot spin without progress.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            done.error = n == 0 ? EIO : errno;
            return done;
        }
        // Without a deadline, poll waits for room with no time limit.
        int wait = -1;
        if (deadline != Clock::time_point::max()) {
            // Rounds up, so 0.3 ms left polls for 1 ms instead of timing out; each poll lasts at
            // most a second before the deadline is checked again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                done.error = ETIMEDOUT;
                return done;
            }
            wait = static_cast<int>(std::min<long long>(left, 1000));
        }
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, wait);
    }
    return done;
}

}  // namespace velmorad::output
