#include "cli/download_path.h"

#include <sys/stat.h>

#include <string>

namespace cli {

namespace {

// Whether a directory entry of that name exists. A failing query for any other reason than "no such
// entry" (a folder we may not search) also reads as free: the receive itself then reports what it meets.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

platform::error::Result<std::filesystem::path> default_download_path(const std::filesystem::path& base) {
  const std::string stem = "kestrune-download";
  if (!entry_exists(base / stem)) return std::filesystem::path(stem);
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (!entry_exists(base / candidate)) return std::filesystem::path(candidate);
  }
  return platform::error::unexpected(platform::error::Error(
      "no free download name (kestrune-download \u2026 kestrune-download (9999) all exist) \u2014 choose one with "
      "--output"));
}

}  // namespace cli
