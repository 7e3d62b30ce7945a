/*
 * Checks received names component by component and finds a free file name by probing the folder
 * with `lstat`; nothing is created or reserved, so a name returned as free was free only when it
 * was looked up.
 */
#include "core/received_names.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/text/terminal_safe.h"

namespace core {

namespace {

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_safe_received_name(std::string_view name) {
  if (name.empty()) return false;
  // The explicit length 3 takes the NUL into the set; built from the bare literal, the view would
  // end before it and NUL bytes would pass.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  bool first = true;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(at, end - at);
    // After the last component this is size + 1, which ends the loop; a trailing "/" gives one
    // more, empty component first, and that is skipped.
    at = end + 1;
    if (part.empty()) continue;
    if (part == "..") return false;
    if (part == ".") {
      if (first) return false;
      continue;
    }
    first = false;
  }
  return true;
}

platform::error::Result<std::filesystem::path> unique_destination(const std::filesystem::path& dir,
                                                                  std::string_view name) {
  std::filesystem::path plain = dir / std::string(name);
  if (!entry_exists(plain)) return plain;
  std::string_view stem = name;
  std::string_view ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    std::filesystem::path candidate = dir / fmt::format("{} ({}){}", stem, n, ext);
    if (!entry_exists(candidate)) return candidate;
  }
  return platform::error::unexpected(platform::error::Error(
      fmt::format("no free name for {} in {}", platform::text::terminal_safe(name),
                  platform::text::terminal_safe(dir.string()))));
}

}  // namespace core
