#pragma once
// Base32 text of bytes without padding, bits taken most significant first (RFC 4648 bit order), in
// three alphabets:
//   - RFC 4648 standard ("abcdefghijklmnopqrstuvwxyz234567"), written in lower case;
//   - RFC 4648 extended hex ("0123456789abcdefghijklmnopqrstuv"), written in lower case;
//   - z-base-32 ("ybndrfg8ejkmcpqxot1uwisza345h769").
// Encoders never fail. Decoders take ASCII letters in either case (callers that fix a case compare
// the text themselves) and check, in this order:
//   1. the count: a count whose remainder modulo 8 is 1, 3 or 6 encodes no whole bytes -> InvalidLength;
//   2. every character is in the alphabet ("=" included as a foreign character) -> InvalidSymbol;
//   3. the unused low bits of the last character are zero -> NonZeroTrailingBits.
// The decoded length is the count times 5 divided by 8, rounded down.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/encoding_error.h"

namespace platform::encoding {

std::string base32_encode(std::span<const std::uint8_t> bytes);
error::Result<std::vector<std::uint8_t>, EncodingError> base32_decode(std::string_view text);

std::string base32hex_encode(std::span<const std::uint8_t> bytes);
error::Result<std::vector<std::uint8_t>, EncodingError> base32hex_decode(std::string_view text);

std::string zbase32_encode(std::span<const std::uint8_t> bytes);
error::Result<std::vector<std::uint8_t>, EncodingError> zbase32_decode(std::string_view text);

// The number of bytes that `chars` unpadded base32 characters decode to, or nothing when that count
// is an invalid length.
std::optional<std::size_t> base32_decoded_length(std::size_t chars) noexcept;

}  // namespace platform::encoding
