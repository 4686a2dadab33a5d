#pragma once
// The error value both programs return: a message, and the error it wraps when it wraps one. Functions that
// may fail return Result<T> or Status (below), whose error is an Error. It lives in the namespace of the
// service, whose every layer uses it unqualified; the key tool and the option parser name it in full.
//
// Integer codes stay only in the packet and record routines of velmorad/proto/ (xfer.hpp, handshake.hpp,
// storage_crypt.hpp) and in the SM2 routines of keldrant/, which keep C contracts: byte spans or texts in, a
// length or a code out, caller-owned buffers, no allocation on the hot path. Their callers turn a code into
// an Error.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmorad {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    // The wrapped error, or nullptr for an error made from a message alone.
    const Error* cause() const { return cause_.get(); }

    // "context: <cause's message>", keeping the cause reachable.
    static Error wrap(std::string_view context, Error cause);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

inline Error wrap(std::string_view context, Error cause) { return Error::wrap(context, std::move(cause)); }

template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;
// For operations that yield nothing but may fail.
using Status = std::expected<void, Error>;

// A library's or the system's message as the tail of one of ours ("bind: address already in use"): its
// first letter in lower case.
std::string lower_first(std::string message);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace velmorad
