/*
 * Counting, cutting and padding all step through the text by the length decode_utf8_at reports, so
 * they agree on what one character is, even for invalid bytes.
 */
#include "platform/text/code_points.h"

#include "platform/text/utf8.h"

namespace platform::text {

std::size_t code_point_count(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++n) pos += decode_utf8_at(utf8, pos).length;
  return n;
}

std::string_view cut_code_points(std::string_view utf8, std::size_t max) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < utf8.size(); ++n) pos += decode_utf8_at(utf8, pos).length;
  return utf8.substr(0, pos);
}

std::string pad_right(std::string_view utf8, std::size_t width, char fill) {
  std::string out(utf8);
  const std::size_t n = code_point_count(utf8);
  // The test comes before the subtraction because width - n is unsigned and would wrap for text
  // that is already wider.
  if (n < width) out.append(width - n, fill);
  return out;
}

std::string pad_left(std::string_view utf8, std::size_t width, char fill) {
  const std::size_t n = code_point_count(utf8);
  std::string out(n < width ? width - n : 0, fill);
  out.append(utf8);
  return out;
}

}  // namespace platform::text
