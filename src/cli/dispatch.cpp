#include "cli/dispatch.h"

#include <string>
#include <utility>
#include <variant>

#include "cli/commands/commands.h"
#include "cli/grammar.h"
#include "platform/log/log.h"

namespace cli {

// Every alternative of `CliCommand` reaches the `commands::run` overload for its argument type; a new
// handler is added in commands/, never here (see commands/unavailable.cpp).
platform::error::Result<void> dispatch(CliCommand command) {
  KESTRUNE_DEBUG("cli", "running subcommand", {"command", std::string(command_name(command))});
  return std::visit([](auto&& args) { return commands::run(std::move(args)); }, std::move(command.value));
}

}  // namespace cli
