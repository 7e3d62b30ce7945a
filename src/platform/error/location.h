#pragma once
// Source location captured at a call site through default arguments. std::source_location is not
// usable with clang 14 on libstdc++ 12, which the sanitizer and fuzz builds need.

#include <cstdint>

namespace platform::error {

struct Location {
  const char* file = "";
  std::uint32_t line = 0;
  const char* function = "";

  static constexpr Location current(const char* file = __builtin_FILE(),
                                    std::uint32_t line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) noexcept {
    return Location{file, line, function};
  }
};

}  // namespace platform::error
