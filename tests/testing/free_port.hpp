#pragma once

#include <cstdint>

namespace testing_support {

// A TCP port nobody listens on now, on any address; a server under test binds it a moment later.
std::uint16_t freePort();

}  // namespace testing_support
