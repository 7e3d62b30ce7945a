#pragma once
// Hexadecimal text of bytes: two lower-case digits per byte, most significant nibble first.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/encoding_error.h"

namespace platform::encoding {

// Lower-case hex of `bytes`. Never fails.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Decodes strictly: only "0"-"9" and "a"-"f" (upper case is an invalid symbol), an even count.
// Errors: InvalidLength for an odd count, InvalidSymbol for any other character.
error::Result<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text);

}  // namespace platform::encoding
