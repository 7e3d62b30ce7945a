/*
 * Builds the usage and help text of one command from its tree node and returns it as a string;
 * nothing is printed here. `render_help` gathers label and description pairs into `Rows`, finds
 * the widest label, and has `append_rows` pad the labels so that the descriptions line up.
 * `render_usage` supplies the usage line inside the help and can also be called alone.
 */
#include "cli/help_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace cli {

namespace {

// Width in code points: UTF-8 continuation bytes do not count.
std::size_t width(const std::string& s) {
  // "é" is the bytes C3 A9: A9 & C0 gives 80, so the second byte is skipped and the width is 1.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string positional_label(const ArgSpec& arg) {
  return arg.required ? "<" + arg.value_name() + ">" : "[" + arg.value_name() + "]";
}

std::string option_label(const ArgSpec& arg) {
  // Four spaces take the place of "-x, ", so long names line up with or without a short one.
  std::string out = arg.short_name != '\0' ? std::string("-") + arg.short_name + ", " : std::string("    ");
  out += "--" + arg.long_name();
  if (arg.form == ArgForm::Option) out += " <" + arg.value_name() + ">";
  return out;
}

std::string described(const ArgSpec& arg) {
  std::string out = arg.help;
  if (arg.form != ArgForm::Flag && arg.default_value && !arg.default_value->empty()) {
    if (!out.empty()) out += ' ';
    out += "[default: " + *arg.default_value + "]";
  }
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// `column` must be no smaller than the width of a left cell that has a right one, because the
// subtraction is unsigned and would wrap. With column 10, "--all" gets 10 - 5 + 2 = 7 blanks. A
// row without a description gets no trailing blanks.
void append_rows(std::string& out, const Rows& rows, std::size_t column) {
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) {
      line.append(column - width(left) + 2, ' ');
      line += right;
    }
    out += line + "\n";
  }
}

std::size_t left_width(const Rows& rows) {
  std::size_t w = 0;
  for (const auto& row : rows) w = std::max(w, width(row.first));
  return w;
}

}  // namespace

std::string render_usage(const CommandNode& command, const std::string& path) {
  std::string out = "Usage: " + path;
  if (command.has_options()) out += " [OPTIONS]";
  for (const ArgSpec& arg : command.args) {
    if (arg.form == ArgForm::Option && arg.required) out += " --" + arg.long_name() + " <" + arg.value_name() + ">";
  }
  for (const ArgSpec& arg : command.args) {
    if (arg.form == ArgForm::Positional) out += " " + positional_label(arg);
  }
  // Compared by address, not by name: a copy of the node would lose the dots.
  if (&command == &help_subcommand_node()) out += "...";
  if (command.has_subcommands()) out += " <COMMAND>";
  return out;
}

std::string render_help(const CommandNode& command, const std::string& path) {
  std::string out = command.about + "\n\n" + render_usage(command, path) + "\n";

  if (command.has_subcommands()) {
    Rows rows;
    for (const CommandNode& sub : command.subcommands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", kHelpSubcommandLine);
    out += "\nCommands:\n";
    append_rows(out, rows, left_width(rows));
  }

  Rows positionals;
  Rows options;
  for (const ArgSpec& arg : command.args) {
    if (arg.form == ArgForm::Positional) {
      positionals.emplace_back(positional_label(arg), described(arg));
    } else {
      options.emplace_back(option_label(arg), described(arg));
    }
  }
  // This row is added for every command, so the options heading below needs no check for an empty
  // list, unlike the arguments.
  options.emplace_back("-h, --help", kHelpLine);
  if (command.version) options.emplace_back("-V, --version", kVersionLine);
  // Arguments and options share one column so that the two lists read as one table.
  std::size_t column = std::max(left_width(positionals), left_width(options));
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals, column);
  }
  out += "\nOptions:\n";
  append_rows(out, options, column);

  if (!command.after_help.empty()) out += "\n" + command.after_help + "\n";
  return out;
}

const CommandNode& help_subcommand_node() {
  // Built once, on the first call; later calls return the same object, which the address
  // comparison in `render_usage` relies on.
  static const CommandNode spec = [] {
    CommandNode s;
    s.name = "help";
    s.about = kHelpSubcommandLine;
    s.args.push_back(positional("command", ValueKind::Text, false, "The subcommand whose help to print"));
    return s;
  }();
  return spec;
}

}  // namespace cli
