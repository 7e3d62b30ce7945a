#pragma once
// The output path a receive uses when the user names none.

#include <filesystem>

#include "platform/error/error.h"

namespace cli {

// "kestrune-download" when no directory entry of that name exists in `base` (the current directory by
// default), else the first free "kestrune-download (N)" for N = 2 .. 9999. The path returned is
// relative, as the user will see it. Any entry counts as taken, a dangling link included: a link is
// never followed, so a receive cannot be steered to wherever one points. Only inspects the file
// system; creates nothing.
//
// Error: "no free download name (kestrune-download … kestrune-download (9999) all exist) — choose one
// with --output" when every candidate is taken.
platform::error::Result<std::filesystem::path> default_download_path(const std::filesystem::path& base = ".");

}  // namespace cli
