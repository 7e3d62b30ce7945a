/*
 * Derives the spelled names of an argument from its id, searches one level of the command tree,
 * and builds the argument records the tree is declared with. The builders start from a default
 * ArgSpec and set only what differs, so an untouched field keeps its default from the header. The
 * spelled names are computed on each call and not stored, which leaves the id as their single
 * source.
 */
#include "cli/command_node.h"

#include <cctype>
#include <utility>

namespace cli {

std::string ArgSpec::long_name() const {
  std::string out = id;
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string ArgSpec::value_name() const {
  std::string out = id;
  // toupper is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Exact match among the direct children; the returned pointer refers into this node's own vector.
const CommandNode* CommandNode::find_subcommand(const std::string& word) const {
  for (const CommandNode& sub : subcommands) {
    if (sub.name == word) return &sub;
  }
  return nullptr;
}

bool CommandNode::has_options() const {
  // The version flag is not listed in args, so it has to be counted separately.
  if (version) return true;
  for (const ArgSpec& arg : args) {
    if (arg.form != ArgForm::Positional) return true;
  }
  return false;
}

ArgSpec positional(std::string id, ValueKind kind, bool required, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = kind;
  a.required = required;
  a.help = std::move(help);
  return a;
}

ArgSpec positional_with_default(std::string id, ValueKind kind, std::string default_value, std::string help) {
  ArgSpec a = positional(std::move(id), kind, false, std::move(help));
  a.default_value = std::move(default_value);
  return a;
}

ArgSpec option(std::string id, char short_name, ValueKind kind, std::optional<std::string> default_value,
               std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.form = ArgForm::Option;
  a.short_name = short_name;
  a.kind = kind;
  a.default_value = std::move(default_value);
  a.help = std::move(help);
  return a;
}

ArgSpec required_option(std::string id, char short_name, ValueKind kind, std::string help) {
  ArgSpec a = option(std::move(id), short_name, kind, std::nullopt, std::move(help));
  a.required = true;
  return a;
}

ArgSpec flag(std::string id, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.form = ArgForm::Flag;
  a.help = std::move(help);
  return a;
}

}  // namespace cli
