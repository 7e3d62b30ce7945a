#pragma once
// Formatted writes of the command handlers. A failed write (a closed pipe) is dropped, never thrown:
// the handler's outcome does not depend on whether anyone still reads its output.

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace cli::commands {

template <class... Args>
void print_to(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  (void)std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace cli::commands
