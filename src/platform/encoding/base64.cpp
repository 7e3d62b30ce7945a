/*
 * Wraps libsodium's base64 routines: two encoders that differ in variant, and a strict URL-safe
 * decoder that does its own length and alphabet checks first so that each kind of failure gets its
 * own error and position.
 */
#include "platform/encoding/base64.h"

#include <sodium.h>

namespace platform::encoding {

namespace {
bool in_alphabet(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts the terminating NUL, so one byte asks for 3 characters and 2 remain
  // after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

error::Result<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text) {
  // One leftover character holds 6 bits, less than a byte; 5 characters report position 4.
  if (text.size() % 4 == 1) return error::unexpected(EncodingError(EncodingKind::InvalidLength, text.size() - 1));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_alphabet(text[i])) return error::unexpected(EncodingError(EncodingKind::InvalidSymbol, i));
  }
  // The checks above leave libsodium only the trailing bits to refuse.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 2);
  std::size_t written = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium does not treat stopping early as a failure, hence the separate
  // comparison with the end of the text. "QQ" decodes to one byte, while "QR" has a low bit set
  // and is refused at position 1.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return error::unexpected(EncodingError(EncodingKind::NonZeroTrailingBits, text.empty() ? 0 : text.size() - 1));
  }
  out.resize(written);
  return out;
}

}  // namespace platform::encoding
