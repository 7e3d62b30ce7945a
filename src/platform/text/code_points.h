#pragma once
// Widths and cuts of UTF-8 text counted in code points (not bytes, not terminal columns): where the
// program pads or cuts "characters", a character is one code point. Each invalid byte sequence counts as
// one code point, as it would after lossy decoding, and is kept as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

std::size_t code_point_count(std::string_view utf8) noexcept;

// The longest prefix of `utf8` that holds at most `max` code points; never splits a sequence.
std::string_view cut_code_points(std::string_view utf8, std::size_t max) noexcept;

// `utf8` followed (pad_right) or preceded (pad_left) by `fill` until it holds `width` code points;
// text already that wide or wider is returned unchanged.
std::string pad_right(std::string_view utf8, std::size_t width, char fill = ' ');
std::string pad_left(std::string_view utf8, std::size_t width, char fill = ' ');

}  // namespace platform::text
