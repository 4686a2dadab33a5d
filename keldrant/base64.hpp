#pragma once
// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for the administrator signature text.
// Written by hand because the decoder's error offsets are what administrators see when a pasted
// signature is damaged, and they must point where decoding stopped.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace keldrant {

// One line, padded, no line breaks.
std::string base64Encode(std::span<const unsigned char> bytes);

// Decodes `text`, skipping carriage returns and line feeds anywhere. Bits left over in the last
// group are ignored. On malformed input the error is "illegal base64 data at input byte N", N being
// the zero-based offset at which decoding stopped.
velmorad::Result<std::vector<unsigned char>> base64Decode(std::string_view text);

}  // namespace keldrant
