#include "common/error.hpp"

namespace velmorad {

Error Error::wrap(std::string_view context, Error cause) {
    Error e(fmt::format("{}: {}", context, cause.message()));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

}  // namespace velmorad
