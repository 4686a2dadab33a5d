#pragma once
// Reading a whole file into memory: the configuration, the TLS certificate and key, the SM2 key files.
// Each caller words a failure in its own established form, so the reader hands back the step that failed
// and the system's error number rather than a message.

#include <expected>
#include <string>

namespace velmorad {

struct FileReadError {
    const char* op;  // "open" or "read"
    int err;         // errno of that step
};

// The file's whole content. A read interrupted by a signal is tried again, and a short read is followed by
// the next until the end of the file, so a partial content is never returned as the whole.
std::expected<std::string, FileReadError> ReadWholeFile(const std::string& path);

}  // namespace velmorad
