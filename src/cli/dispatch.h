#pragma once
// Hands a parsed `CliCommand` to its one handler (commands/commands.h) and returns the handler's
// outcome unchanged. Emits a DEBUG event on target "cli" naming the subcommand first.

#include "cli/cli_command.h"
#include "platform/error/error.h"

namespace cli {

platform::error::Result<void> dispatch(CliCommand command);

}  // namespace cli
