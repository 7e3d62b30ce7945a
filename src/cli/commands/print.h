#pragma once
// Formatted writes of the command handlers. A failed write is never thrown and never changes the
// handler's outcome; a failure of standard output is noted, and the program's entry turns it into
// the command's failure unless the pipe was merely broken (see cli/standard_output.h).

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/standard_output.h"

namespace cli::commands {

template <class... Args>
void print_to(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  note_write(stream, std::fwrite(text.data(), 1, text.size(), stream), text.size());
}

}  // namespace cli::commands
