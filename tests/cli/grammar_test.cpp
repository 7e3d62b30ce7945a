/*
 * Feeds argument lists to parse_args and checks both outcomes: a CliCommand holding the typed
 * values and defaults, or a ParseExit with the text, stream and status to end with. The
 * parameterized suites split by outcome: accepted lines, rejected lines, rejected lines with a
 * spelling tip, and lines that end with help or version text. Plain tests then compare whole help
 * texts and walk the command tree against the CliCommand variant. Argument lists leave out the
 * program name, so the first word is already the subcommand or a root option.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

using C = CliCommand;
using Args = std::vector<std::string>;

// One accepted command line. `expected` spells out each field of the command, including those the
// arguments leave to their defaults.
struct ParseCase {
  Args args;
  CliCommand expected;
};

// Adds nothing to the base class, but gives the suite its name and parameter type, which TEST_P
// and INSTANTIATE_TEST_SUITE_P must both use.
class ParsesCommandLine : public testing::TestWithParam<ParseCase> {};

// A failed parse prints its error text and stops the case there, since parsed-> may only be used
// once a command is present.
TEST_P(ParsesCommandLine, YieldsTheTypedCommand) {
  const ParseCase& c = GetParam();
  auto parsed = parse_args(c.args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  // Compares the variant alternative and its fields together. {"history"} must equal History{20},
  // so a changed default fails here even though no limit was typed.
  EXPECT_EQ(parsed->command, c.expected);
}

// Defaults, option spellings and positions, optional arguments, and numbers at their limits.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParsesCommandLine,
    testing::Values(
        ParseCase{{"send", "a.txt"}, C{C::Send{"a.txt"}}},
        ParseCase{{"send", "--", "-dash.txt"}, C{C::Send{"-dash.txt"}}},
        ParseCase{{"receive", "T"}, C{C::Receive{"T", std::nullopt}}},
        ParseCase{{"receive", "-o", "dir", "T"}, C{C::Receive{"T", "dir"}}},
        ParseCase{{"receive", "T", "--output=dir"}, C{C::Receive{"T", "dir"}}},
        ParseCase{{"receive", "T", "-odir"}, C{C::Receive{"T", "dir"}}},
        ParseCase{{"receive", "", "--output", "d=e"}, C{C::Receive{"", "d=e"}}},
        ParseCase{{"turbo", "T", "--output", "x"}, C{C::Turbo{"T", "x"}}},
        ParseCase{{"health", "/data"}, C{C::Health{"/data", 10, 2048}}},
        ParseCase{{"health", "--dup-budget-mb", "0", "/data", "--top", "010"}, C{C::Health{"/data", 10, 0}}},
        ParseCase{{"health", "p", "--dup-budget-mb", "18446744073709551615"},
                  C{C::Health{"p", 10, 18446744073709551615ull}}},
        ParseCase{{"history"}, C{C::History{20}}},
        ParseCase{{"history", "-l", "5"}, C{C::History{5}}},
        ParseCase{{"history", "--limit", "4294967295"}, C{C::History{4294967295u}}},
        ParseCase{{"id"}, C{C::Id{}}},
        ParseCase{{"pair-code"}, C{C::PairCode{}}},
        ParseCase{{"pair", "CODE"}, C{C::Pair{"CODE", "My device"}}},
        ParseCase{{"pair", "CODE", "-n", "My Laptop"}, C{C::Pair{"CODE", "My Laptop"}}},
        ParseCase{{"qr"}, C{C::Qr{"kestrune-inbox", 300, false}}},
        ParseCase{{"qr", "--raw", "--ttl", "18446744073709551615"}, C{C::Qr{"kestrune-inbox", 18446744073709551615ull, true}}},
        ParseCase{{"scan", "kspair1:x", "--wait"}, C{C::Scan{"kspair1:x", "kestrune-inbox", true}}},
        ParseCase{{"scan", "-o", "in", "P"}, C{C::Scan{"P", "in", false}}},
        ParseCase{{"name"}, C{C::Name{std::nullopt}}},
        ParseCase{{"name", "Desk"}, C{C::Name{"Desk"}}},
        ParseCase{{"name", ""}, C{C::Name{""}}},
        ParseCase{{"devices"}, C{C::Devices{false}}},
        ParseCase{{"devices", "--sync"}, C{C::Devices{true}}},
        ParseCase{{"enroll", "+15555550123"}, C{C::Enroll{"+15555550123"}}},
        ParseCase{{"verify", "+1", "123456"}, C{C::Verify{"+1", "123456"}}},
        ParseCase{{"lookup", "+1"}, C{C::Lookup{"+1", std::nullopt}}},
        ParseCase{{"lookup", "+1", "-n", ""}, C{C::Lookup{"+1", ""}}},
        ParseCase{{"push", "f", "-t", "Alex", "-n", "sign page 4"}, C{C::Push{"f", "Alex", "sign page 4"}}},
        ParseCase{{"push", "--to", "Alex", "f"}, C{C::Push{"f", "Alex", std::nullopt}}},
        ParseCase{{"push", "f", "--to=Alex", "--note="}, C{C::Push{"f", "Alex", ""}}},
        ParseCase{{"listen"}, C{C::Listen{"kestrune-inbox"}}},
        ParseCase{{"drop"}, C{C::Drop{"kestrune-inbox", 30, false, false}}},
        ParseCase{{"drop", "--raw", "--drain", "--ttl", "0"}, C{C::Drop{"kestrune-inbox", 0, true, true}}},
        ParseCase{{"web", "f", "--keep-days", "0"}, C{C::Web{"f", 0}}},
        ParseCase{{"web", "f", "-k", "3"}, C{C::Web{"f", 3}}},
        ParseCase{{"contact", "add", "Alex", "abc"}, C{ContactCommand{ContactCommand::Add{"Alex", "abc"}}}},
        ParseCase{{"contact", "list"}, C{ContactCommand{ContactCommand::List{}}}},
        ParseCase{{"contact", "remove", "Alex"}, C{ContactCommand{ContactCommand::Remove{"Alex"}}}},
        ParseCase{{"index", "dir"}, C{C::Index{"dir"}}},
        ParseCase{{"find"}, C{C::Find{"", 25}}},
        ParseCase{{"find", ""}, C{C::Find{"", 25}}},
        ParseCase{{"find", "report", "--limit", "0"}, C{C::Find{"report", 0}}},
        ParseCase{{"find", "--", "-x"}, C{C::Find{"-x", 25}}},
        ParseCase{{"find", "\xC3\xA9t\xC3\xA9"}, C{C::Find{"\xC3\xA9t\xC3\xA9", 25}}},
        // A path is taken as typed: bytes that are not UTF-8 are still a valid path.
        ParseCase{{"index", "\xFF\xFE"}, C{C::Index{"\xFF\xFE"}}}));

// One command line that must be refused. `message` needs to be just a part of the error text, so a
// case can pin the wording that matters to it and leave out the rest.
struct RejectCase {
  Args args;
  std::string message;  // expected in the error text
};

// Fixture for usage errors. Requests for help or version also come back as a ParseExit but have
// another stream and status, so they belong in EndsWithText.
class RejectsCommandLine : public testing::TestWithParam<RejectCase> {};

// Checks the frame that the rejected lines share around their own message: the "error: " prefix, a
// usage line and the closing hint, on standard error with status 2.
TEST_P(RejectsCommandLine, WithUsageOnStandardErrorAndStatusTwo) {
  const RejectCase& c = GetParam();
  auto parsed = parse_args(c.args);
  ASSERT_FALSE(parsed.has_value());
  // Binds to the error stored inside `parsed`, so it stays valid for the rest of the test body.
  const ParseExit& exit = parsed.error();
  EXPECT_EQ(exit.stream, ParseExit::Stream::Stderr);
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.text.find(c.message), std::string::npos) << exit.text;
  // rfind with position 0 can match only at the very start, so this is a prefix test; npos or a
  // later position would fail it.
  EXPECT_EQ(exit.text.rfind("error: ", 0), 0u) << exit.text;
  // The leading newline makes the usage begin a line. The text stops at the program name because
  // what follows depends on how far the subcommands were matched.
  EXPECT_NE(exit.text.find("\nUsage: kestrune"), std::string::npos) << exit.text;
  EXPECT_NE(exit.text.find("For more information, try '--help'.\n"), std::string::npos) << exit.text;
}

// Numbers are tried one past their limit: 4294967296 is 2^32 and 18446744073709551616 is 2^64,
// while the accepted cases use the values just below. Signs, spaces and hex are refused instead of
// being partly read. After an option that takes a value, "-1" counts as the value and fails as a
// number, but "--help" does not, so the value is reported missing. "\xC0\xAF" is an overlong
// encoding and therefore invalid UTF-8; unlike the path given to `index`, a search query or device
// name must be valid.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RejectsCommandLine,
    testing::Values(
        RejectCase{{"sen", "x"}, "unrecognized subcommand 'sen'"},
        RejectCase{{"bogus"}, "unrecognized subcommand 'bogus'"},
        RejectCase{{"--bogus"}, "unexpected argument '--bogus' found"},
        RejectCase{{"receive"}, "the following required arguments were not provided:\n  <TICKET>"},
        RejectCase{{"receive", "T", "-o", ""}, "invalid value '' for '--output <OUTPUT>': a path must not be empty"},
        RejectCase{{"receive", "T", "-o", "a", "-o", "b"}, "'--output <OUTPUT>' cannot be used multiple times"},
        RejectCase{{"receive", "T", "-o"}, "a value is required for '--output <OUTPUT>' but none was supplied"},
        RejectCase{{"receive", "T", "-o", "--help"}, "a value is required for '--output <OUTPUT>'"},
        RejectCase{{"receive", "T", "U"}, "unexpected argument 'U' found"},
        RejectCase{{"history", "--limit", "-1"}, "invalid value '-1' for '--limit <LIMIT>'"},
        RejectCase{{"history", "--limit", "4294967296"}, "too large (the largest allowed is 4294967295)"},
        RejectCase{{"history", "--limit", "ten"}, "invalid value 'ten'"},
        RejectCase{{"history", "--limit", "+5"}, "invalid value '+5'"},
        RejectCase{{"history", "--limit", " 5"}, "invalid value ' 5'"},
        RejectCase{{"history", "--limit", "5 "}, "invalid value '5 '"},
        RejectCase{{"history", "--limit="}, "invalid value ''"},
        RejectCase{{"health", "p", "--dup-budget-mb", "18446744073709551616"}, "the largest allowed is 18446744073709551615"},
        RejectCase{{"qr", "--ttl", "0x10"}, "invalid value '0x10' for '--ttl <TTL>'"},
        RejectCase{{"qr", "--raw", "--raw"}, "the argument '--raw' cannot be used multiple times"},
        RejectCase{{"qr", "--raw=yes"}, "unexpected value 'yes' for '--raw' found"},
        RejectCase{{"drop", "--drain=1"}, "unexpected value '1' for '--drain'"},
        RejectCase{{"drop", "--ttl", "-1"}, "invalid value '-1' for '--ttl <TTL>'"},
        RejectCase{{"send", ""}, "invalid value '' for '<FILE>': a path must not be empty"},
        RejectCase{{"send", "--version"}, "unexpected argument '--version' found"},
        RejectCase{{"send", "-V"}, "unexpected argument '-V' found"},
        RejectCase{{"id", "x"}, "unexpected argument 'x' found"},
        RejectCase{{"pair-code", "--x"}, "unexpected argument '--x' found"},
        RejectCase{{"verify", "+1"}, "<CODE>"},
        RejectCase{{"push", "f"}, "the following required arguments were not provided:\n  --to <TO>"},
        RejectCase{{"push", "--to", "Alex"}, "<PATH>"},
        RejectCase{{"push", "f", "--to", "a", "--to", "b"}, "'--to <TO>' cannot be used multiple times"},
        RejectCase{{"listen", "-o", ""}, "a path must not be empty"},
        RejectCase{{"web", "f", "--keep-days", "4294967296"}, "too large"},
        RejectCase{{"enroll"}, "<PHONE>"},
        RejectCase{{"lookup"}, "<PHONE>"},
        RejectCase{{"index"}, "<DIR>"},
        RejectCase{{"index", ""}, "a path must not be empty"},
        RejectCase{{"contact", "list", "x"}, "unexpected argument 'x' found"},
        RejectCase{{"contact", "add", "Alex"}, "<DEVICE_ID>"},
        RejectCase{{"contact", "ad"}, "unrecognized subcommand 'ad'"},
        RejectCase{{"contact", "--"}, "a subcommand is required but one was not provided"},
        RejectCase{{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
        RejectCase{{"find", "\xFF"}, "is not valid UTF-8"},
        RejectCase{{"pair", "c", "--name", "\xC0\xAF"}, "is not valid UTF-8"}));

// A misspelled line and the tip it should earn, written without the "tip: " label that the test
// adds.
struct TipCase {
  Args args;
  std::string tip;
};

// Kept apart from RejectsCommandLine because only near misses carry a tip line.
class SuggestsSimilarName : public testing::TestWithParam<TipCase> {};

// Looks for the tip alone; the suite above covers the rest of the error format.
TEST_P(SuggestsSimilarName, NamesTheCloseOne) {
  auto parsed = parse_args(GetParam().args);
  ASSERT_FALSE(parsed.has_value());
  // The newlines and two-space indent around the tip make it match a whole line, so a second
  // suggestion appended to the same line would fail.
  EXPECT_NE(parsed.error().text.find("\n  tip: " + GetParam().tip + "\n"), std::string::npos) << parsed.error().text;
}

// Covers a dropped letter ("sen"), swapped letters ("recieve", "--verison") and both kinds of
// name. Nested commands get tips from their own level: "contact lst" leads to 'list'.
// "--dup-bugdet-mb" comes with no value, yet the unknown name is what gets reported.
INSTANTIATE_TEST_SUITE_P(Grammar, SuggestsSimilarName,
                         testing::Values(TipCase{{"sen"}, "a similar subcommand exists: 'send'"},
                                         TipCase{{"recieve", "T"}, "a similar subcommand exists: 'receive'"},
                                         TipCase{{"contact", "lst"}, "a similar subcommand exists: 'list'"},
                                         TipCase{{"help", "hisory"}, "a similar subcommand exists: 'history'"},
                                         TipCase{{"receive", "T", "--ouput", "x"}, "a similar argument exists: '--output'"},
                                         TipCase{{"health", "p", "--dup-bugdet-mb"}, "a similar argument exists: '--dup-budget-mb'"},
                                         TipCase{{"--verison"}, "a similar argument exists: '--version'"}));

// A tip must depend on closeness, not merely name the nearest entry. "x" matters because a
// one-letter word is only a few edits away from short names such as "qr" or "id".
TEST(Grammar, FarOffWordsGetNoTip) {
  for (const Args& args : {Args{"zzzzzz"}, Args{"qr", "--zzzzzz"}, Args{"x"}}) {
    auto parsed = parse_args(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text.find("tip:"), std::string::npos) << parsed.error().text;
  }
}

// A line that ends with text instead of a command. `starts_with` holds just the opening, which is
// enough to tell whose help was printed.
struct ExitCase {
  Args args;
  ParseExit::Stream stream;
  int status;
  std::string starts_with;
};

// Covers help and version output, plus a missing subcommand, which prints help but counts as a
// failure.
class EndsWithText : public testing::TestWithParam<ExitCase> {};

// Checks stream and status along with the text, because the same help goes to standard output with
// 0 when asked for and to standard error with 2 when a subcommand is missing.
TEST_P(EndsWithText, OnTheRightStreamWithTheRightStatus) {
  const ExitCase& c = GetParam();
  auto parsed = parse_args(c.args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().stream, c.stream);
  EXPECT_EQ(parsed.error().status, c.status);
  // Prefix test again: the about line has to come first, with nothing printed before it.
  EXPECT_EQ(parsed.error().text.rfind(c.starts_with, 0), 0u) << parsed.error().text;
}

// First lines of the help texts, each with its newline, so an about line with extra words at the
// end does not match.
const std::string kRootAbout = "⚡ Kestrune — any file, any device, at the speed of light\n";
const std::string kContactAbout = "Manage contacts (name + device ID)\n";
const std::string kReceiveAbout = "Receive a file using a ticket from the sender\n";
const std::string kAddAbout = "Add a contact: kestrune contact add \"Alex\" <device-id>\n";
constexpr auto kOut = ParseExit::Stream::Stdout;
constexpr auto kErr = ParseExit::Stream::Stderr;

// {} and {"contact"} expect kErr and 2, while the same commands with "--help" expect kOut and 0.
// In {"receive", "T", "-h", "--bogus"} the help option is met first and wins, so the unknown
// option after it is not reported. The three spellings "help contact add", "contact help add" and
// "contact add --help" must all reach the same command's help.
INSTANTIATE_TEST_SUITE_P(
    Grammar, EndsWithText,
    testing::Values(ExitCase{{}, kErr, 2, kRootAbout}, ExitCase{{"--help"}, kOut, 0, kRootAbout},
                    ExitCase{{"-h"}, kOut, 0, kRootAbout}, ExitCase{{"help"}, kOut, 0, kRootAbout},
                    ExitCase{{"--version"}, kOut, 0, "kestrune 1.3.2\n"}, ExitCase{{"-V"}, kOut, 0, "kestrune 1.3.2\n"},
                    ExitCase{{"help", "receive"}, kOut, 0, kReceiveAbout},
                    ExitCase{{"receive", "--help"}, kOut, 0, kReceiveAbout},
                    ExitCase{{"receive", "T", "-h", "--bogus"}, kOut, 0, kReceiveAbout},
                    ExitCase{{"contact"}, kErr, 2, kContactAbout}, ExitCase{{"contact", "--help"}, kOut, 0, kContactAbout},
                    ExitCase{{"help", "contact"}, kOut, 0, kContactAbout},
                    ExitCase{{"contact", "help", "add"}, kOut, 0, kAddAbout},
                    ExitCase{{"help", "contact", "add"}, kOut, 0, kAddAbout},
                    ExitCase{{"contact", "add", "--help"}, kOut, 0, kAddAbout},
                    ExitCase{{"help", "help"}, kOut, 0,
                             "Print this message or the help of the given subcommand(s)\n"}));

// Compares complete texts, where EndsWithText sees only the first line. Streams and statuses are
// left out because they differ on purpose between the two.
TEST(Grammar, EmptyCommandLineShowsTheSameHelpAsHelpOption) {
  auto empty = parse_args({});
  auto help = parse_args({"--help"});
  ASSERT_FALSE(empty.has_value());
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(empty.error().text, help.error().text);
  // The same rule one level down, for a command that has subcommands of its own.
  EXPECT_EQ(parse_args({"contact"}).error().text, parse_args({"contact", "--help"}).error().text);
}

// Ties the command tree to the variant: the subcommand at position i must parse to the alternative
// with index i and bear its name. Adding or moving an entry on one side alone fails here.
TEST(Grammar, CommandNamesFollowTheVariantOrderOfTheTree) {
  const CommandNode& root = build_cli_command();
  // Equal sizes rule out an alternative without a subcommand, which the loop over subcommands
  // could not notice. The built-in `help` therefore has no node in this list.
  ASSERT_EQ(root.subcommands.size(), std::variant_size_v<decltype(CliCommand::value)>);
  for (const CommandNode& sub : root.subcommands) {
    Args args{sub.name};
    // Minimal valid arguments for each subcommand, so that the parse yields its variant.
    if (sub.name == "contact") args.push_back("list");
    // --to is a required option, and the loop below fills in only positionals.
    if (sub.name == "push") args.insert(args.end(), {"--to", "x"});
    for (const ArgSpec& arg : sub.args) {
      // Optional positionals are left out, since any value would do nothing for the variant
      // chosen. For `verify` this builds {"verify", "v", "v"}, which passes because the parser
      // does not check the form of a phone number or code.
      if (arg.form == ArgForm::Positional && arg.required) args.push_back("v");
    }
    auto parsed = parse_args(args);
    ASSERT_TRUE(parsed.has_value()) << sub.name << ": " << parsed.error().text;
    EXPECT_EQ(command_name(parsed->command), sub.name);
    // `sub` is a reference into the vector, so the pointer difference is its position there.
    // Iterating by value would make the subtraction meaningless.
    EXPECT_EQ(&sub - root.subcommands.data(), static_cast<std::ptrdiff_t>(parsed->command.value.index()));
  }
}

}  // namespace
}  // namespace cli
