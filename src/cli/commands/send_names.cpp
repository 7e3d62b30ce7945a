/*
 * Delegates to `core::typed_display_name`, which does the actual work on the path.
 */
#include "cli/commands/send_names.h"

#include "core/share.h"

namespace cli::commands {

std::string send_display_name(const std::filesystem::path& typed) { return core::typed_display_name(typed); }

}  // namespace cli::commands
