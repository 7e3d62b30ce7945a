/*
 * Scales a byte count by repeated division, counting the steps to pick the prefix.
 */
#include "platform/text/format_size.h"

#include <fmt/format.h>

namespace platform::text {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kPrefixes[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
  double value = static_cast<double>(bytes) / 1024.0;
  int divisions = 1;
  // One division is already done: 1048576 arrives as 1024.0, is divided again and prints "1.00
  // MiB".
  while (value >= 1024.0 && divisions < 8) {
    value /= 1024.0;
    ++divisions;
  }
  return fmt::format("{:.2f} {}B", value, kPrefixes[divisions - 1]);
}

}  // namespace platform::text
