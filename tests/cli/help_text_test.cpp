/*
 * Checks the wording and layout of help by running parse_args with --help and reading the text it
 * returns, so the grammar and the renderer are tested together. Two parameterized suites look for
 * single exact lines, one for usage and one for options, arguments and commands. The last two
 * tests look at structure: the root's command list and closing section, and what subcommand help
 * must leave out.
 */
#include "cli/help_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/grammar.h"

namespace cli {
namespace {

// Help arrives through the error side of the result, so a successful parse is the failure here.
// EXPECT does not stop the function, hence the empty string in that case instead of a read of
// error(). `path` is taken by value because --help is appended to it.
std::string help_of(std::vector<std::string> path) {
  path.push_back("--help");
  auto parsed = parse_args(path);
  EXPECT_FALSE(parsed.has_value());
  return parsed ? std::string() : parsed.error().text;
}

// Blank lines are kept as empty strings, which the root test relies on to find the end of the
// command list. A final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines. A substring search would let "Usage: kestrune contact" match inside the
// usage line of `contact add`.
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// `path` holds the subcommand names leading to the help page; an empty one means the root.
struct UsageCase {
  std::vector<std::string> path;
  std::string usage;
};

class UsageLine : public testing::TestWithParam<UsageCase> {};

// The options placeholder only where there are options besides help; <REQUIRED> and [OPTIONAL].
TEST_P(UsageLine, ShowsOptionsPlaceholderAndPositionals) {
  EXPECT_TRUE(has_line(help_of(GetParam().path), GetParam().usage)) << help_of(GetParam().path);
}

// `push` shows both forms: the required --to is spelled out, while the optional --note is covered
// by [OPTIONS].
INSTANTIATE_TEST_SUITE_P(
    Help, UsageLine,
    testing::Values(UsageCase{{}, "Usage: kestrune [OPTIONS] <COMMAND>"},
                    UsageCase{{"receive"}, "Usage: kestrune receive [OPTIONS] <TICKET>"},
                    UsageCase{{"name"}, "Usage: kestrune name [NAME]"},
                    UsageCase{{"send"}, "Usage: kestrune send <FILE>"},
                    UsageCase{{"id"}, "Usage: kestrune id"},
                    UsageCase{{"history"}, "Usage: kestrune history [OPTIONS]"},
                    UsageCase{{"push"}, "Usage: kestrune push [OPTIONS] --to <TO> <PATH>"},
                    UsageCase{{"verify"}, "Usage: kestrune verify <PHONE> <CODE>"},
                    UsageCase{{"find"}, "Usage: kestrune find [OPTIONS] [QUERY]"},
                    UsageCase{{"contact"}, "Usage: kestrune contact <COMMAND>"},
                    UsageCase{{"contact", "add"}, "Usage: kestrune contact add <NAME> <DEVICE_ID>"},
                    UsageCase{{"contact", "list"}, "Usage: kestrune contact list"}));

// Spaces in `line` count, so each case also pins the indent and the column where the help text
// starts.
struct LineCase {
  std::vector<std::string> path;
  std::string line;
};

class HelpLine : public testing::TestWithParam<LineCase> {};

// On failure the whole help page is printed, which makes a shifted column easy to see.
TEST_P(HelpLine, IsShown) {
  EXPECT_TRUE(has_line(help_of(GetParam().path), GetParam().line)) << help_of(GetParam().path);
}

// Defaults after the help text (never for flags), value names alone where there is no help text, the
// built-in lines, and column alignment within one command.
INSTANTIATE_TEST_SUITE_P(
    Help, HelpLine,
    testing::Values(
        LineCase{{"health"}, "      --top <TOP>                      How many of the largest files to show [default: 10]"},
        LineCase{{"health"},
                 "      --dup-budget-mb <DUP_BUDGET_MB>  Max data the duplicate pass may hash (MB, 0 = skip duplicates) "
                 "[default: 2048]"},
        LineCase{{"qr"}, "      --ttl <TTL>  How long the code stays valid, in seconds [default: 300]"},
        LineCase{{"qr"}, "      --raw        Print only the payload (for piping into your own QR renderer)"},
        LineCase{{"qr"}, "  -o, --out <OUT>  Where files pushed to this device land while the code is up [default: kestrune-inbox]"},
        LineCase{{"pair"}, "  -n, --name <NAME>  A name for it (e.g. \"My Laptop\") [default: My device]"},
        LineCase{{"receive"},
                 "  -o, --output <OUTPUT>  Where to save the file (default: ./kestrune-download, auto-numbered — never "
                 "overwrites)"},
        LineCase{{"enroll"}, "  <PHONE>"},
        LineCase{{"contact", "add"}, "  <DEVICE_ID>"},
        LineCase{{"find"}, "  [QUERY]              Part of the file name (empty = most recent files)"},
        LineCase{{"send"}, "  -h, --help  Print help"},
        LineCase{{}, "  -h, --help     Print help"},
        LineCase{{}, "  -V, --version  Print version"},
        LineCase{{}, "  help       Print this message or the help of the given subcommand(s)"},
        LineCase{{"contact"}, "  help    Print this message or the help of the given subcommand(s)"},
        LineCase{{"contact"}, "  add     Add a contact: kestrune contact add \"Alex\" <device-id>"}));

// Reads the command names back out of the rendered list, so a missing, extra or reordered entry
// shows up in one comparison.
TEST(Help, RootListsEverySubcommandInOrderAndEndsWithQuickStart) {
  const std::string help = help_of({});
  const std::vector<std::string> expected = {
      "send",   "receive", "turbo",  "health", "history", "id",     "pair-code", "pair", "qr",      "scan",  "name",
      "devices", "enroll", "verify", "lookup", "push",    "listen", "drop",      "web",  "contact", "index", "find", "help"};
  std::vector<std::string> listed;
  // Set by the "Commands:" heading and ended by the first blank line, so option lines are not
  // taken for commands.
  bool in_commands = false;
  for (const std::string& line : lines_of(help)) {
    if (line == "Commands:") {
      in_commands = true;
    } else if (in_commands && line.empty()) {
      break;
    } else if (in_commands) {
      ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
      // Takes the text between the indent and the next space. For "  send       ..." the space is
      // found at 6, giving substr(2, 4), which is "send".
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      listed.push_back(name);
      const CommandNode* sub = build_cli_command().find_subcommand(name);
      // A name without a node in the tree falls back to the built-in help line.
      const std::string about = sub ? sub->about : kHelpSubcommandLine;
      // Compares only the end of the line, so the padding between name and text does not matter.
      EXPECT_EQ(line.substr(line.size() - about.size()), about);
    }
  }
  EXPECT_EQ(listed, expected);
  const std::string quick_start =
      "\nQUICK START:\n"
      "  kestrune send <file>      share a file, get a ticket\n"
      "  kestrune receive <ticket> download it on the other machine\n"
      "  kestrune qr               link your own phone/PC in one scan\n"
      "  kestrune drop             receive from any browser, no app needed\n";
  // Without this check a shorter help text would wrap the unsigned subtraction below.
  ASSERT_GE(help.size(), quick_start.size());
  EXPECT_EQ(help.substr(help.size() - quick_start.size()), quick_start);
}

TEST(Help, SubcommandsHaveNoVersionAndNoAfterHelp) {
  for (const CommandNode& sub : build_cli_command().subcommands) {
    const std::string help = help_of({sub.name});
    // Position 0 makes this a prefix test. It stops after the command's name because the rest of
    // the usage line differs per command.
    EXPECT_EQ(help.rfind(sub.about + "\n\nUsage: kestrune " + sub.name, 0), 0u) << help;
    EXPECT_EQ(help.find("--version"), std::string::npos) << sub.name;
    EXPECT_EQ(help.find("QUICK START"), std::string::npos) << sub.name;
  }
}

}  // namespace
}  // namespace cli
