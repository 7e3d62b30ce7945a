#include "cli/commands/send_names.h"

#include <vector>

#include "platform/text/utf8.h"

namespace cli::commands {

std::string send_display_name(const std::filesystem::path& typed) {
  std::vector<std::string> parts;
  for (const auto& part : typed.relative_path()) parts.push_back(part.string());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == "..") return "";
  return platform::text::utf8_lossy(parts.back());
}

}  // namespace cli::commands
