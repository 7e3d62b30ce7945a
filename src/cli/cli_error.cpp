/*
 * Turns a command name into a NotAvailable error whose message quotes that name.
 */
#include "cli/cli_error.h"

#include <string>

namespace cli {

CliError not_available(std::string_view command_name) {
  return CliError(CliErrorKind::NotAvailable, "'" + std::string(command_name) + "' is not available in this build yet");
}

}  // namespace cli
