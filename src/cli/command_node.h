#pragma once
// The command tree as data: what `ArgParser` matches a command line against and what `HelpText`
// renders. Nothing here parses; it only describes.
//
// Naming is uniform and derived from the argument id: the long option is the id in kebab-case
// (`dup_budget_mb` gives `--dup-budget-mb`), the value name shown in usage and help is the id in capitals
// (`DUP_BUDGET_MB`). The built-in `-h`/`--help` of every command, the `-V`/`--version` of a command with a
// version, and the `help` subcommand of a command with subcommands are not listed in the tree: the parser
// and the help renderer add them.

#include <optional>
#include <string>
#include <vector>

namespace cli {

// What a value must be to be accepted.
enum class ValueKind {
  Path,  // any non-empty string, bytes taken as typed
  Text,  // any valid UTF-8 string, the empty string included
  U32,   // decimal digits only, 0 ..= 4294967295
  U64,   // decimal digits only, 0 ..= 18446744073709551615
};

enum class ArgForm {
  Positional,  // matched by position, in declaration order
  Option,      // `--long VALUE`, `--long=VALUE`, `-s VALUE`, `-sVALUE`
  Flag,        // `--long` alone; true when present
};

struct ArgSpec {
  std::string id;  // snake_case; also the key of the parsed value
  ArgForm form = ArgForm::Positional;
  char short_name = '\0';  // '\0': none
  ValueKind kind = ValueKind::Text;
  // Parsed like a typed value when the argument is absent. An argument with neither a default nor
  // `required` is optional: absent from the matches when not given.
  std::optional<std::string> default_value;
  bool required = false;
  std::string help;  // empty: help shows the value name alone

  std::string long_name() const;   // "dup-budget-mb"
  std::string value_name() const;  // "DUP_BUDGET_MB"
};

struct CommandNode {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // only the root has one
  std::string after_help;              // shown at the end of this command's help, when not empty
  std::vector<ArgSpec> args;           // positionals and options, in declaration order
  std::vector<CommandNode> subcommands;

  bool has_subcommands() const { return !subcommands.empty(); }
  const CommandNode* find_subcommand(const std::string& word) const;
  // Whether the command has options other than the built-in help (its version flag counts).
  bool has_options() const;
};

// Convenience constructors that keep the tree declaration one line per argument.
ArgSpec positional(std::string id, ValueKind kind, bool required, std::string help);
ArgSpec positional_with_default(std::string id, ValueKind kind, std::string default_value, std::string help);
ArgSpec option(std::string id, char short_name, ValueKind kind, std::optional<std::string> default_value,
               std::string help);
ArgSpec required_option(std::string id, char short_name, ValueKind kind, std::string help);
ArgSpec flag(std::string id, std::string help);

}  // namespace cli
