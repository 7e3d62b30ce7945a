/*
 * Compares formatted log lines with exact expected text. Events are built by hand with a fixed
 * time, so the output doesn't depend on the clock; only the span test needs a live log, to have a
 * span context to pass in.
 */
#include "platform/log/line_format.h"

#include <gtest/gtest.h>

#include "support/log/captured_log.h"

namespace platform::log {
namespace {

using namespace std::chrono;

// 2024-05-01T09:30:00.123456Z
const system_clock::time_point kTime = system_clock::time_point(seconds(1714555800) + microseconds(123456));

// Levels are right-aligned to five characters, hence two spaces before INFO. Plain string values
// stay bare, while empty ones and those with spaces or quotes are quoted. Newlines are escaped in
// the message too, so an event stays on one line.
TEST(LineFormatTest, FullLineWithoutColour) {
  struct Case {
    Level level;
    std::initializer_list<Field> fields;
    std::string_view message;
    const char* line;
  };
  const Case cases[] = {
      {Level::Info, {}, "started", "2024-05-01T09:30:00.123456Z  INFO cli: started\n"},
      {Level::Warn, {{"n", 3}, {"ok", true}}, "short read", "2024-05-01T09:30:00.123456Z  WARN cli: short read n=3 ok=true\n"},
      {Level::Error, {{"x", -1.5}}, "failed", "2024-05-01T09:30:00.123456Z ERROR cli: failed x=-1.5\n"},
      {Level::Debug, {{"command", std::string("id")}}, "dispatch", "2024-05-01T09:30:00.123456Z DEBUG cli: dispatch command=id\n"},
      {Level::Trace,
       {{"name", std::string("a b\n\"c\"")}, {"empty", std::string()}},
       "two\nlines",
       "2024-05-01T09:30:00.123456Z TRACE cli: two\\nlines name=\"a b\\n\\\"c\\\"\" empty=\"\"\n"},
  };
  for (const auto& c : cases) {
    Event e{c.level, "cli", c.message, c.fields, nullptr, kTime, {}};
    EXPECT_EQ(format_line(e, false), c.line);
  }
}

TEST(LineFormatTest, SpansOutermostFirstWithTheirFields) {
  test_support::CapturedLog on("trace");
  Span outer("conn", {{"id", 7u}, {"peer", std::string("10.0.0.2:4433")}});
  Span inner("stream");
  // An initializer_list doesn't own its elements; the named variable keeps them alive until the
  // line is formatted.
  std::initializer_list<Field> fields = {{"len", 12}};
  Event e{Level::Info, "corvane::socket", "sent", fields, current_span_context(), kTime, {}};
  EXPECT_EQ(format_line(e, false),
            "2024-05-01T09:30:00.123456Z  INFO conn{id=7 peer=10.0.0.2:4433}:stream:corvane::socket: sent len=12\n");
}

TEST(LineFormatTest, ColourSetsOffLevelAndNothingChangesWithoutIt) {
  Event e{Level::Warn, "cli", "careful", {}, nullptr, kTime, {}};
  const std::string coloured = format_line(e, true);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Jumps to the 'm' that ends the colour sequence, and the loop's increment then steps past
      // it: "\x1b[33m WARN" leaves " WARN".
      i = coloured.find('m', i);
      continue;
    }
    stripped.push_back(coloured[i]);
  }
  EXPECT_EQ(stripped, format_line(e, false));
  EXPECT_EQ(format_line(e, false).find('\x1b'), std::string::npos);
}

TEST(LineFormatTest, UtcTimeKeepsMicrosecondsAndLeadingZeros) {
  EXPECT_EQ(format_utc_time(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000000Z");
  // A leap day in a century year, with 7 microseconds padded to six digits.
  EXPECT_EQ(format_utc_time(system_clock::time_point(seconds(951782400) + microseconds(7))),
            "2000-02-29T00:00:00.000007Z");
}

}  // namespace
}  // namespace platform::log
