#pragma once
#include <string_view>

namespace cli {
// The version `kestrune --version` prints.
inline constexpr std::string_view kVersion = "1.3.2";
}  // namespace cli
