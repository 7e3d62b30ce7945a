#pragma once
// The name `send` shows for the path the user typed.

#include <filesystem>
#include <string>

namespace cli::commands {

// The last component of `typed` as typed, decoded lossily as UTF-8: trailing separators and a
// trailing "." do not count; a path with no such component ("/", ".") or one ending in ".." gives
// the empty text.
std::string send_display_name(const std::filesystem::path& typed);

}  // namespace cli::commands
