#pragma once
// Small text helpers of the core: Unicode white-space trimming and code-point counting on UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Unicode White_Space.
bool is_unicode_white_space(char32_t cp) noexcept;

// `text` without leading and trailing Unicode white space. Invalid bytes count as non-space.
std::string_view trim_white_space(std::string_view text) noexcept;

// The number of code points of `text` (each invalid subpart counts as one).
std::size_t count_chars(std::string_view text) noexcept;

// `text` padded with spaces to `width` code points, on the right (`left_align`) or the left; a longer
// text comes back whole.
std::string pad(std::string_view text, std::size_t width, bool left_align);

// `text` when it has at most `n` code points, else its first n - 1 code points and "…".
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace core
