/*
 * Encoding indexes a digit table with each half of a byte; decoding maps characters back to 0-15
 * through nibble, whose -1 stops it at the first bad character.
 */
#include "platform/encoding/hex.h"

namespace platform::encoding {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

error::Result<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text) {
  // An odd size is at least 1, so the subtraction cannot wrap; the reported position is that of
  // the last character, 2 for "abc".
  if (text.size() % 2 != 0) return error::unexpected(EncodingError(EncodingKind::InvalidLength, text.size() - 1));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    if (hi < 0) return error::unexpected(EncodingError(EncodingKind::InvalidSymbol, i));
    int lo = nibble(text[i + 1]);
    if (lo < 0) return error::unexpected(EncodingError(EncodingKind::InvalidSymbol, i + 1));
    // For "a7", hi is 10 and lo is 7, giving 160 | 7 = 167.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace platform::encoding
