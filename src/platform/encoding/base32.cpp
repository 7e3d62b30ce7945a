/*
 * Converts between bytes and base32 text with one encoder and one decoder, both driven by an
 * `Alphabet` table built at compile time. The public functions only choose the table. Both
 * directions shift bits through an accumulator, with `bits` counting those not yet written out.
 */
#include "platform/encoding/base32.h"

#include <array>

namespace platform::encoding {

namespace {

// `values` is the inverse of `symbols`, indexed by character code: 0 to 31, or -1 for a foreign
// character.
struct Alphabet {
  const char* symbols;  // 32 lower-case symbols
  std::array<std::int8_t, 256> values;
};

constexpr Alphabet make_alphabet(const char* symbols) {
  Alphabet a{symbols, {}};
  for (auto& v : a.values) v = -1;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(symbols[i]);
    a.values[c] = static_cast<std::int8_t>(i);
    // Upper-case letters get the value of their lower-case twin, which makes decoding case-blind;
    // digits have no twin.
    if (c >= 'a' && c <= 'z') a.values[c - 'a' + 'A'] = static_cast<std::int8_t>(i);
  }
  return a;
}

constexpr Alphabet kStandard = make_alphabet("abcdefghijklmnopqrstuvwxyz234567");
constexpr Alphabet kExtendedHex = make_alphabet("0123456789abcdefghijklmnopqrstuv");
constexpr Alphabet kZBase32 = make_alphabet("ybndrfg8ejkmcpqxot1uwisza345h769");

std::string encode(const Alphabet& a, std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole symbols: 1 byte gives (8 + 4) / 5 = 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      // Bits already written stay in `acc` above the pending ones; the mask drops them here, and
      // later shifts push them off the top.
      out.push_back(a.symbols[(acc >> bits) & 31]);
    }
  }
  // The last bits are padded with zeros on the right: 0xFF yields 31 and then 111 widened to
  // 11100, so the standard text is "74".
  if (bits > 0) out.push_back(a.symbols[(acc << (5 - bits)) & 31]);
  return out;
}

error::Result<std::vector<std::uint8_t>, EncodingError> decode(const Alphabet& a, std::string_view text) {
  auto length = base32_decoded_length(text.size());
  // Points at the start of the incomplete group: 9 characters report position 8.
  if (!length) return error::unexpected(EncodingError(EncodingKind::InvalidLength, text.size() - text.size() % 8));
  std::vector<std::uint8_t> out;
  out.reserve(*length);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = a.values[static_cast<unsigned char>(text[i])];
    if (v < 0) return error::unexpected(EncodingError(EncodingKind::InvalidSymbol, i));
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;  // keep only the bits not yet emitted
  }
  // Only the spare bits are left in `acc`. "74" leaves 00 and passes, "75" leaves 01 and fails at
  // position 1. Empty text leaves zero, so `size() - 1` cannot wrap.
  if (acc != 0) return error::unexpected(EncodingError(EncodingKind::NonZeroTrailingBits, text.size() - 1));
  return out;
}

}  // namespace

std::optional<std::size_t> base32_decoded_length(std::size_t chars) noexcept {
  // With these remainders the last character would add no byte: 3 characters carry 15 bits, still
  // one byte, as 2 do.
  switch (chars % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      // Dividing before multiplying keeps large counts from overflowing; 10 characters give 5 + 10
      // / 8 = 6.
      return chars / 8 * 5 + chars % 8 * 5 / 8;
  }
}

std::string base32_encode(std::span<const std::uint8_t> bytes) { return encode(kStandard, bytes); }
error::Result<std::vector<std::uint8_t>, EncodingError> base32_decode(std::string_view text) {
  return decode(kStandard, text);
}

std::string base32hex_encode(std::span<const std::uint8_t> bytes) { return encode(kExtendedHex, bytes); }
error::Result<std::vector<std::uint8_t>, EncodingError> base32hex_decode(std::string_view text) {
  return decode(kExtendedHex, text);
}

std::string zbase32_encode(std::span<const std::uint8_t> bytes) { return encode(kZBase32, bytes); }
error::Result<std::vector<std::uint8_t>, EncodingError> zbase32_decode(std::string_view text) {
  return decode(kZBase32, text);
}

}  // namespace platform::encoding
