// The `kestrune` executable as users meet it: streams, exit statuses, and no work done for help,
// version or a command-line error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli/kestrune_process.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_kestrune;
using Args = std::vector<std::string>;

// A scratch directory serving as HOME and current directory, removed afterwards.
class ScratchHome {
 public:
  ScratchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-e2e-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer, so the path is taken from it only after the call.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchHome() { std::filesystem::remove_all(path_); }
  ProcessOptions options() const {
    ProcessOptions o;
    // An empty optional leaves the variable unset for the child, so settings of the machine
    // running the tests do not leak in. HOME and the current directory are the same, so a file
    // written to either shows up in empty().
    o.env = {{"HOME", path_.string()}, {"APPDATA", std::nullopt}, {"KESTRUNE_LOG", std::nullopt}};
    o.cwd = path_.string();
    return o;
  }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

TEST(CliE2e, VersionGoesToStandardOutput) {
  ScratchHome home;
  ProcessResult r = run_kestrune({"--version"}, home.options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kestrune 1.3.2\n");
  EXPECT_EQ(r.err, "");
}

struct HelpCase {
  Args args;
  std::string first_line;
};

class CliHelpE2e : public testing::TestWithParam<HelpCase> {};

TEST_P(CliHelpE2e, PrintsOnStandardOutputAndTouchesNothing) {
  ScratchHome home;
  ProcessResult r = run_kestrune(GetParam().args, home.options());
  EXPECT_EQ(r.status, 0);
  // Compares the text before the first line feed; without one, substr takes the whole output.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), GetParam().first_line);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(home.empty()) << "help must not create a data directory";
}

INSTANTIATE_TEST_SUITE_P(E2e, CliHelpE2e,
                         testing::Values(HelpCase{{"--help"}, "⚡ Kestrune — any file, any device, at the speed of light"},
                                         HelpCase{{"help", "receive"}, "Receive a file using a ticket from the sender"},
                                         HelpCase{{"send", "--help"},
                                                  "Share a file: prints a ticket for the recipient, keeps serving until Ctrl-C"},
                                         HelpCase{{"contact", "--help"}, "Manage contacts (name + device ID)"}));

TEST(CliE2e, RootHelpEndsWithQuickStartAndListsEachSubcommandOnItsOwnLine) {
  ProcessResult r = run_kestrune({"--help"});
  ASSERT_EQ(r.status, 0);
  // The line feeds at both ends of the searched text make it match a whole line, not part of a
  // longer one.
  EXPECT_NE(r.out.find("\n  send       Share a file: prints a ticket for the recipient, keeps serving until Ctrl-C\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n  find       Instantly search your indexed files by name\n"), std::string::npos);
  const std::string tail = "  kestrune drop             receive from any browser, no app needed\n";
  // Without this check a shorter output would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

class CliUsageErrorE2e : public testing::TestWithParam<Args> {};

TEST_P(CliUsageErrorE2e, ExitsTwoWithTextOnStandardErrorOnly) {
  ScratchHome home;
  ProcessResult r = run_kestrune(GetParam(), home.options());
  // Status 2 is for a command line that cannot be parsed; a command that parses and then fails
  // ends with 1, as "send x" does in the broken pipe test.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  EXPECT_TRUE(home.empty());
}

// Covers a missing command or operand, a negative and a hexadecimal number, an empty path, a
// repeated flag, a flag in the wrong place, an unknown command and a byte that is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(E2e, CliUsageErrorE2e,
                         testing::Values(Args{}, Args{"receive"}, Args{"history", "--limit", "-1"},
                                         Args{"qr", "--ttl", "0x10"}, Args{"send", ""}, Args{"qr", "--raw", "--raw"},
                                         Args{"send", "--version"}, Args{"contact"}, Args{"sen", "x"},
                                         Args{"find", "\xFF"}));

TEST(CliE2e, EmptyCommandLineAndBareContactShowTheirHelpOnStandardError) {
  // The text is the same as for --help, but it goes to the other stream because nothing was asked
  // for.
  EXPECT_EQ(run_kestrune({}).err, run_kestrune({"--help"}).out);
  EXPECT_EQ(run_kestrune({"contact"}).err, run_kestrune({"contact", "--help"}).out);
}

// The dispatch names the subcommand in a DEBUG event on target "cli": shown exactly when the filter
// of KESTRUNE_LOG lets it through, as one line on standard output before the command's own output.
TEST(CliE2e, DispatchLogLineFollowsTheFilter) {
  struct Case {
    std::optional<std::string> filter;
    bool shown;
  };
  // Only the end of the line is compared, so whatever the logger writes in front of the level does
  // not matter.
  const std::string line_end = " DEBUG cli: running subcommand command=id";
  // In the last case one bad directive is enough to keep the line hidden, although "cli=debug"
  // alone would show it.
  for (const Case& c : {Case{"cli=debug", true}, Case{"debug", true}, Case{std::nullopt, false}, Case{"", false},
                        Case{"info", false}, Case{"cli=debug,cli=nonsense", false}}) {
    ScratchHome home;
    ProcessOptions o = home.options();
    o.env["KESTRUNE_LOG"] = c.filter;
    // Colour codes inside the line would break the comparison with `line_end`.
    o.env["NO_COLOR"] = "1";
    ProcessResult r = run_kestrune({"id"}, o);
    const std::string which = c.filter.value_or("(unset)");
    ASSERT_EQ(r.status, 0) << which << ": " << r.err;
    std::vector<std::string> lines;
    // Splits at line feeds and fails on an unterminated rest: "a\nb\n" gives "a" with `at` moving
    // to 2, then "b" with `at` moving to 4, the size, which ends the loop.
    for (std::size_t at = 0; at < r.out.size();) {
      std::size_t end = r.out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "every line ends with a line feed: " << r.out;
      lines.push_back(r.out.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_FALSE(lines.empty()) << which;
    std::size_t dispatch_lines = 0;
    for (const std::string& line : lines) {
      // The length is tested first so that the subtraction cannot wrap around on a line shorter
      // than `line_end`.
      if (line.size() >= line_end.size() && line.substr(line.size() - line_end.size()) == line_end) ++dispatch_lines;
    }
    EXPECT_EQ(dispatch_lines, c.shown ? 1u : 0u) << which << ": " << r.out;
    if (!c.shown) {
      // With the event filtered out, the device ID must be the only line.
      EXPECT_EQ(lines.size(), 1u) << which << ": " << r.out;
    }
    // The command's own output, the device ID, comes last and alone on its line.
    EXPECT_EQ(lines.back().find(' '), std::string::npos) << which << ": " << r.out;
  }
}

// With SIGPIPE at its default, a write to a closed pipe would kill the process; it must instead end
// in an orderly way with its usual status.
TEST(CliE2e, BrokenPipeOnStandardOutputIsNoCrash) {
  struct Case {
    Args args;
    int status;
  };
  // "x" names no file in the empty scratch directory, so send fails by itself with 1; the others
  // must still report 0 although their output goes nowhere.
  for (const Case& c : {Case{{"--help"}, 0}, Case{{"--version"}, 0}, Case{{"id"}, 0}, Case{{"send", "x"}, 1}}) {
    ScratchHome home;
    ProcessOptions o = home.options();
    o.broken_stdout = true;
    ProcessResult r = run_kestrune(c.args, o);
    // A signal of 0 means the process exited by itself, which gives the status checked next its
    // meaning.
    EXPECT_EQ(r.signal, 0) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
}

}  // namespace
