/*
 * Checks that words typed on the command line lose their control characters and invalid UTF-8
 * before an error message echoes them.
 */
#include "cli/arg_parser.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(Displayable, ReplacesControlCharactersAndInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // "\xC2\x9B" is well-formed UTF-8 for the control character U+009B, so its two bytes give one
  // mark, as does the cut-off sequence "\xE2\x82".
  for (const Case& c : {Case{"plain é ⚡", "plain é ⚡"}, Case{"a\x1b[2Jb", "a" + r + "[2Jb"}, Case{"\n\t\x7f", r + r + r},
                        Case{"\xC2\x9B", r}, Case{"\xFF", r}, Case{"x\xE2\x82", "x" + r}}) {
    EXPECT_EQ(displayable(c.in), c.out) << c.in;
  }
}

TEST(ArgParser, ErrorEchoesTheTypedWordHarmlessly) {
  CommandNode root;
  root.name = "tool";
  root.subcommands.push_back(CommandNode{"leaf", "About", std::nullopt, "", {}, {}});
  auto matched = match_command_line(root, {"\x1b]0;title\x07"});
  ASSERT_FALSE(matched.has_value());
  EXPECT_EQ(matched.error().text.find('\x1b'), std::string::npos);
  EXPECT_EQ(matched.error().text.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace cli
