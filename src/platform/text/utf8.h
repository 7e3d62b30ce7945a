#pragma once
// UTF-8 validation and lossy decoding.
//
// Valid means RFC 3629 UTF-8: no overlong forms, no surrogates (U+D800-U+DFFF), nothing above U+10FFFF.
// Lossy decoding replaces each maximal invalid subpart (the longest prefix of a well-formed sequence,
// or one byte) with U+FFFD, the substitution the Unicode standard recommends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Whether `bytes` is valid UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view bytes) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// The offset of the first byte that is not part of a valid sequence, or nothing when all are valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid subpart replaced by U+FFFD; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point at `pos` of `bytes` (pos < size). Returns the code point and the number of
// bytes it took; an invalid subpart gives U+FFFD and its length (at least 1).
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Decoded decode_utf8_at(std::string_view bytes, std::size_t pos) noexcept;

// Appends the UTF-8 form of `cp` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace platform::text
