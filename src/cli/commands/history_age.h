#pragma once
// The age column of `history`: "{}s ago", "{}m ago", "{}h ago" or "{}d ago" of now − started, a start
// in the future reading "0s ago". The difference saturates, so extreme stored times cannot overflow.

#include <cstdint>
#include <limits>
#include <string>

namespace cli::commands {

inline std::string age_text(std::int64_t now, std::int64_t started) {
  std::int64_t age;
  if (__builtin_sub_overflow(now, started, &age))
    age = started < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (age < 60) return std::to_string(age < 0 ? 0 : age) + "s ago";
  if (age < 3600) return std::to_string(age / 60) + "m ago";
  if (age < 86400) return std::to_string(age / 3600) + "h ago";
  return std::to_string(age / 86400) + "d ago";
}

}  // namespace cli::commands
