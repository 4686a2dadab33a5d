/*
 * Builds the wrapping error, whose message is the context, a colon and the cause's message, and
 * lower-cases a foreign message's first byte for use as a tail.
 */
#include "common/error.hpp"

#include <cctype>

namespace velmorad {

Error Error::wrap(std::string_view context, Error cause) {
    Error e(fmt::format("{}: {}", context, cause.message()));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

std::string lower_first(std::string message) {
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

}  // namespace velmorad
