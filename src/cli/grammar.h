#pragma once
// The `kestrune` command line: the command tree, and the parse of a command line into `Cli`.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cli/arg_parser.h"
#include "cli/cli_command.h"
#include "cli/command_node.h"

namespace cli {

// The complete tree: the root with every subcommand in `CliCommand` order.
const CommandNode& build_cli_command();

// Parses the words after the program path. Anything but a successful parse (help, version, every
// command-line error) is a `ParseExit` saying what to print where and with which exit status.
tl::expected<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

// Parses the process's command line (`argv[0]` is the program path). On any outcome but a parse it
// writes the text to its stream and ends the process at once with the outcome's status, before
// anything else (data directory, database, network) is touched.
Cli parse_cli(int argc, const char* const* argv);

// The subcommand's name as typed: "send", "pair-code", "contact".
std::string_view command_name(const CliCommand& command);

}  // namespace cli
