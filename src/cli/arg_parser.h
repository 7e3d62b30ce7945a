#pragma once
// Matches a command line against a `CommandNode` tree.
//
// Rules: words are read left to right. At a command with subcommands the next word must be `-h`,
// `--help`, `-V`/`--version` (only where the command has a version), `help` followed by subcommand names,
// or the full name of a subcommand. Within a leaf command, positionals are taken in declaration order and
// options may stand before, between or after them: `--long VALUE`, `--long=VALUE`, `-s VALUE`, `-sVALUE`
// or `-s=VALUE`; a flag is its name alone; after `--` every word is a positional. An option's value is the
// next word unless that word looks like an option (it starts with '-' and is neither "-" nor a negative
// number, which is then rejected by the value check). Help asked for on the way ends the match with that
// command's help. Every value is checked against its kind as it is read; defaults are checked the same way.
//
// Outcomes other than a match are a `ParseExit`: help and version go to standard output with status 0,
// every command-line error (and the help shown in place of a missing subcommand) to standard error with
// status 2. Error texts carry the usage of the command concerned, a pointer to `--help` and, when a
// mistyped subcommand or long option is close to a valid one, a tip naming it.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "cli/command_node.h"

namespace cli {

// Path and Text values are strings (a Path's bytes as typed); U32 and U64 are numbers; flags are bools.
using ArgValue = std::variant<std::string, std::uint64_t, bool>;

struct ArgMatches {
  // The matched commands from the root to the leaf; never empty. Points into the tree passed in.
  std::vector<const CommandNode*> commands;
  // The leaf's arguments by id: every given argument, every defaulted one and every flag.
  std::map<std::string, ArgValue> values;

  // "kestrune contact add"
  std::string path() const;
};

struct ParseExit {
  enum class Stream { Stdout, Stderr };
  std::string text;  // ends with a line feed
  Stream stream = Stream::Stderr;
  int status = 2;
  bool operator==(const ParseExit&) const = default;
};

// `args` are the words after the program path. `root` must outlive the returned matches.
tl::expected<ArgMatches, ParseExit> match_command_line(const CommandNode& root, const std::vector<std::string>& args);

// A command-line error about `command` (reached as `path`): "error: " and `message`, an optional tip
// line, the usage and the pointer to `--help`, for standard error with status 2.
ParseExit command_line_error(const CommandNode& command, const std::string& path, const std::string& message,
                             const std::string& tip = "");

// `text` with each byte sequence that is not valid UTF-8 and each control character shown as U+FFFD, so
// that echoing a user's word in an error cannot disturb the terminal.
std::string displayable(const std::string& text);

}  // namespace cli
