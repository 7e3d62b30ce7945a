#pragma once
// Names of received files: which names inside a received folder may be written, and a free file name
// in a folder. Both keep no state; `unique_destination` only inspects the file system.

#include <filesystem>
#include <string_view>

#include "platform/error/error.h"

namespace core {

// Whether a name from a sender's collection stays inside the output folder. Safe when it is not empty,
// holds no backslash, colon or NUL byte (the system ends a path at NUL, so the file written would not
// be the name checked), does not start with "/", its first "/"-separated component is not "." and no
// component is "..". Empty components and a "." after the first are dropped: "a//b" and "a/./b" both
// stand for a/b; "a/" for a. Device names ("CON"), trailing dots and spaces and control characters are
// ordinary names here.
bool is_safe_received_name(std::string_view name);

// `dir`/`name` when no directory entry of that name exists, else the first free `dir`/"stem (N)ext"
// for N = 2 .. 9999, where "ext" is the name's last "." and what follows it unless that "." is the
// first character ("archive.tar.gz" -> "archive.tar (2).gz", ".env" -> ".env (2)"). Any entry counts
// as taken, a dangling link included (a link is never followed, so nothing is written through one).
// Error: "no free name for {name} in {dir}" when every candidate is taken (both shown terminal-safe).
platform::error::Result<std::filesystem::path> unique_destination(const std::filesystem::path& dir,
                                                                  std::string_view name);

}  // namespace core
