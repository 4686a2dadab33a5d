#pragma once
#include <cstdint>
#include <vector>

namespace velmorad {

// An owned byte string: payloads, packets, frames.
using Bytes = std::vector<std::uint8_t>;

}  // namespace velmorad
