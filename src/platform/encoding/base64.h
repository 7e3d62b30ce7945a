#pragma once
// URL-safe base64 (RFC 4648 section 5 alphabet, "-" and "_") without padding, and the standard
// padded form (section 4) for HTTP Basic credentials.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/encoding_error.h"

namespace platform::encoding {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet ("+" and "/"), padded with "=" to a multiple of 4 characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes unpadded URL-safe base64. Errors: InvalidLength for a final group of one character,
// InvalidSymbol for any character outside the alphabet ("=" and white space included),
// NonZeroTrailingBits when the last character's unused low bits are set.
error::Result<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text);

}  // namespace platform::encoding
