#pragma once
// Rendering of help and usage for one command of the tree.
//
// `path` is the command path as typed ("kestrune", "kestrune contact add"). Help shows the about line,
// the usage, the subcommands (with the built-in `help` last), the positionals, the options (with
// "[default: X]" after the help text of an argument with a non-empty default, flags excepted) and the
// built-in options, then the after-help block. Every line ends with a line feed.

#include <string>

#include "cli/command_node.h"

namespace cli {

// "Usage: kestrune receive [OPTIONS] <TICKET>"; the options placeholder appears only when the command
// has options besides the built-in help; required options are spelled out after it.
std::string render_usage(const CommandNode& command, const std::string& path);

std::string render_help(const CommandNode& command, const std::string& path);

// The built-in `help` subcommand as a command of its own, for `kestrune help help`.
const CommandNode& help_subcommand_node();

inline constexpr const char* kHelpLine = "Print help";
inline constexpr const char* kVersionLine = "Print version";
inline constexpr const char* kHelpSubcommandLine = "Print this message or the help of the given subcommand(s)";

}  // namespace cli
