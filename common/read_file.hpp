#pragma once
// Reading a whole file into memory: the configuration, the TLS certificate and key, the SM2 key files.
// Each caller words a failure in its own established form, so the reader hands back the step that failed
// and the system's error number rather than a message.

#include <cstddef>
#include <expected>
#include <string>

namespace velmorad {

struct FileReadError {
    const char* op;         // "open" or "read"
    int err;                // errno of that step; EFBIG when the file holds more than the limit
    std::size_t limit = 0;  // the limit, when exceeding it is what failed

    // The system's text for err ("No such file or directory"); for a file beyond the limit, one that names
    // the limit ("File too large (more than 1048576 bytes)").
    std::string reason() const;
    // "<op> <path>: <reason>" with the reason's first letter in lower case ("open key.pem: no such file or
    // directory"), the form the key files and the TLS files are reported in.
    std::string describe(const std::string& path) const;
};

// The file's whole content, at most maxBytes of it: a longer file fails as unreadable. Memory is taken as
// the content arrives, never more than maxBytes and one, so a file without end (/dev/zero, a FIFO that
// keeps being fed) or a huge one costs no more than that. A read interrupted by a signal is tried again,
// and a short read is followed by the next until the end of the file, so a partial content is never
// returned as the whole.
std::expected<std::string, FileReadError> ReadWholeFile(const std::string& path, std::size_t maxBytes);

}  // namespace velmorad
