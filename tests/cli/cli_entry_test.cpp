#include "cli/cli_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace cli {
namespace {

const std::string kBad = "\xef\xbf\xbd";  // U+FFFD

platform::error::Error with_causes(std::string message, std::initializer_list<std::string> causes) {
  platform::error::Error top(std::move(message));
  // Built innermost first so the list reads outermost first.
  std::vector<std::string> list(causes);
  std::optional<platform::error::Error> inner;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    platform::error::Error e(*it);
    if (inner) e.set_cause(*inner);
    inner = e;
  }
  if (inner) top.set_cause(*inner);
  return top;
}

// Messages and causes from servers and peers reach the terminal with every control character shown
// as U+FFFD; the report's own lines and indentation stay.
TEST(SafeReport, ControlCharactersInMessagesAndCausesAreShownNotSent) {
  struct Case {
    platform::error::Error error;
    std::string report;
  };
  const Case cases[] = {
      {with_causes("refused \x1b[2J", {}), "Error: refused " + kBad + "[2J"},
      {with_causes("plain", {"cause\x07 bell"}), "Error: plain\n\nCaused by:\n    cause" + kBad + " bell"},
      {with_causes("two\nlines\r", {}), "Error: two\nlines" + kBad},
      {with_causes("top", {"first\x1b]0;title\x07", "second\nline"}),
       "Error: top\n\nCaused by:\n    0: first" + kBad + "]0;title" + kBad + "\n    1: second\n       line"},
      {with_causes("caf\xc3\xa9 \xff", {}), "Error: caf\xc3\xa9 " + kBad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_report(c.error), c.report);
  }
}

}  // namespace
}  // namespace cli
