/*
 * Parses log filter strings and checks what the resulting filter decides. Tests ask it whether a
 * level and target are shown, passing either the current span context or null for no span, and
 * what the highest level is that a target could reach. Malformed text has to fail as a whole,
 * without keeping the directives that were good.
 */
#include "platform/log/filter.h"

#include <gtest/gtest.h>

#include "support/log/captured_log.h"

namespace platform::log {
namespace {

using L = Level;

// A target covers itself and whatever follows it after `::`, so `corvane` takes in
// `corvane::socket` but not `corvanex`. Targets that no directive covers are off, and a target
// given without a level shows everything down to Trace.
TEST(FilterTest, DirectivesDecideByTargetAndLevel) {
  struct Probe {
    L level;
    const char* target;
    bool shown;
  };
  struct Case {
    const char* filter;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"", {{L::Error, "cli", false}}},
      {"off", {{L::Error, "cli", false}}},
      {"info", {{L::Info, "cli", true}, {L::Debug, "cli", false}, {L::Error, "mosk::page_store", true}}},
      {"INFO", {{L::Info, "cli", true}, {L::Debug, "cli", false}}},
      {"cli=debug", {{L::Debug, "cli", true}, {L::Trace, "cli", false}, {L::Error, "mosk", false}}},
      {"cli=DeBuG", {{L::Debug, "cli", true}}},
      {"corvane", {{L::Trace, "corvane", true}, {L::Trace, "corvane::socket", true}, {L::Error, "corvanex", false}}},
      {"corvane::socket=warn", {{L::Warn, "corvane::socket::udp", true}, {L::Error, "corvane", false}}},
      // The longer target wins whatever the order.
      {"corvane=trace,corvane::socket=off", {{L::Error, "corvane::socket", false}, {L::Trace, "corvane::relay", true}}},
      {"corvane::socket=off,corvane=trace", {{L::Error, "corvane::socket", false}, {L::Trace, "corvane", true}}},
      // Bare level as default, narrowed per target.
      {"warn,mosk=trace", {{L::Warn, "cli", true}, {L::Info, "cli", false}, {L::Trace, "mosk::tree_store", true}}},
      {"trace,cli=off", {{L::Error, "cli", false}, {L::Trace, "core", true}}},
      // Same target twice: the later one holds.
      {"cli=error,cli=debug", {{L::Debug, "cli", true}}},
      {" cli=info , mosk=warn ,", {{L::Info, "cli", true}, {L::Warn, "mosk", true}}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter << ": " << f.error().message();
    for (const auto& p : c.probes) {
      // The null context means no enclosing span, so only plain directives take part.
      EXPECT_EQ(f->enabled(p.level, p.target, nullptr), p.shown)
          << "filter '" << c.filter << "' " << level_name(p.level) << " " << p.target;
    }
  }
}

TEST(FilterTest, MalformedValuesAreRejectedWhole) {
  const char* bad[] = {
      "cli=debug,cli=loud",  // one good and one bad directive
      "=debug",
      "cli=",
      "cli:=debug",
      ":cli=debug",
      "cli::=debug",
      "cli debug",
      "cli[=debug",
      "cli[]=debug",
      "cli[conn{}]=debug",
      "cli[conn{id}]=debug",
      "cli[conn{id=}]=debug",
      "cli[conn{=1}]=debug",
      "cli[conn]x=debug",
      "cli[conn{id=1}x]=debug",
      "cli]=debug",
      "a=b=debug",
      "cli=debug=info",
  };
  for (const char* text : bad) {
    auto f = Filter::parse(text);
    EXPECT_FALSE(f.has_value()) << text;
  }
  // The message names both the whole directive and the part that is wrong.
  EXPECT_EQ(Filter::parse("a=loud").error().message(), "invalid log directive 'a=loud': unknown level 'loud'");
}

TEST(FilterTest, SpanDirectivesMatchEnclosingSpansAndTheirFields) {
  // Four forms together: a bare default, a span with a field value, a span for any target, and a
  // span without a level, which means Trace.
  auto f = Filter::parse("warn,corvane[conn{id=7}]=trace,[import]=debug,mosk[txn]").value();
  test_support::CapturedLog on("trace");  // spans record only while some logging is on
  EXPECT_EQ(f.max_level(), L::Trace);
  EXPECT_FALSE(f.enabled(L::Trace, "corvane", nullptr));
  EXPECT_TRUE(f.enabled(L::Warn, "corvane", nullptr));
  {
    Span outer("conn", {{"id", 7}, {"peer", std::string("x")}});
    Span inner("stream", {{"id", 3}});
    // The innermost span is "stream", so the match has to walk up to "conn". Its numeric id 7
    // matches the text "7" in the filter.
    EXPECT_TRUE(f.enabled(L::Trace, "corvane::socket", current_span_context()));  // an outer span matches
    EXPECT_FALSE(f.enabled(L::Trace, "mosk", current_span_context()));
  }
  {
    Span other("conn", {{"id", 8}});
    // Id 8 doesn't match, so the target falls back to the default `warn`, which hides Debug.
    EXPECT_FALSE(f.enabled(L::Debug, "corvane", current_span_context()));
  }
  {
    Span import("import");
    EXPECT_TRUE(f.enabled(L::Debug, "core", current_span_context()));
    EXPECT_FALSE(f.enabled(L::Trace, "core", current_span_context()));
  }
  {
    Span txn("txn");
    EXPECT_TRUE(f.enabled(L::Trace, "mosk::page_store", current_span_context()));
  }
  // Counts span directives that might apply, whether or not such a span is open now.
  EXPECT_EQ(f.max_level_for("corvane::socket"), L::Trace);
  EXPECT_EQ(f.max_level_for("cli"), L::Debug);  // inside an "import" span it could be DEBUG
}

// The more specific directive replaces the default even when it is stricter: `gnutls` gets Warn,
// not the higher Info. A target without a directive or a default gets Off.
TEST(FilterTest, MaxLevelForSeesThroughTheMostSpecificPlainDirective) {
  auto f = Filter::parse("info,gnutls=warn").value();
  EXPECT_EQ(f.max_level_for("gnutls"), L::Warn);
  EXPECT_EQ(f.max_level_for("curl"), L::Info);
  EXPECT_EQ(Filter::parse("cli=debug").value().max_level_for("gnutls"), L::Off);
  EXPECT_EQ(Filter::parse("cli=off").value().max_level(), L::Off);
}

}  // namespace
}  // namespace platform::log
