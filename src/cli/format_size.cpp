/*
 * Scales a byte count by 1024 and formats it with its unit.
 */
#include "cli/format_size.h"

#include <fmt/format.h>

namespace cli {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kPrefixes[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
  double value = static_cast<double>(bytes) / 1024.0;
  int prefix = 0;
  // Even the largest 64-bit count stops at prefix 5, as "16.00 EiB".
  while (value >= 1024.0 && prefix < 7) {
    value /= 1024.0;
    ++prefix;
  }
  return fmt::format("{:.2f} {}B", value, kPrefixes[prefix]);
}

}  // namespace cli
