/*
 * Trims, counts, pads and shortens UTF-8 text by stepping through it one decoded code point at a
 * time, so no cut falls inside a character.
 */
#include "core/text_util.h"

#include "platform/text/utf8.h"

namespace core {

bool is_unicode_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = platform::text::decode_utf8_at(text, begin);
    if (!d.valid || !is_unicode_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = begin;
  // Scans forward and moves `end` only past non-space: for " a b " `begin` is 1 and `end` goes to
  // 2, then 4, giving "a b". Text of white space alone leaves both at its end, an empty view.
  for (std::size_t pos = begin; pos < text.size();) {
    auto d = platform::text::decode_utf8_at(text, pos);
    pos += d.length;
    if (!d.valid || !is_unicode_white_space(d.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += platform::text::decode_utf8_at(text, pos).length;
  return n;
}

std::string pad(std::string_view text, std::size_t width, bool left_align) {
  std::size_t n = count_chars(text);
  // Also keeps `width - n` below from wrapping around.
  if (n >= width) return std::string(text);
  std::string fill(width - n, ' ');
  return left_align ? std::string(text) + fill : fill + std::string(text);
}

std::string cut_chars(std::string_view text, std::size_t n) {
  if (count_chars(text) <= n) return std::string(text);
  std::size_t pos = 0;
  // Written as `i + 1 < n` because `n - 1` would wrap for 0. With "abcd" and n = 3 it steps over
  // two code points and gives "ab…".
  for (std::size_t i = 0; i + 1 < n; ++i) pos += platform::text::decode_utf8_at(text, pos).length;
  return std::string(text.substr(0, pos)) + "…";
}

}  // namespace core
