/*
 * Checks the builders that print values for debugging, on one line or, in the alternate form,
 * spread over several. Fields and entries take text that is already formatted, so nesting means
 * finishing the inner value first and passing its string on.
 */
#include "platform/text/debug_text.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(DebugText, PlainFormsNestOnOneLine) {
  const std::string inner = DebugStruct("Inner").field("b", "2").finish();
  EXPECT_EQ(DebugStruct("Name").field("a", "1").field("inner", inner).finish(), "Name { a: 1, inner: Inner { b: 2 } }");
  // A struct without fields loses its braces, whereas an empty list keeps its brackets.
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(DebugStruct("Part").field("a", "1").finish_non_exhaustive(), "Part { a: 1, .. }");
  EXPECT_EQ(DebugTuple("Ip").field("1.2.3.4:5").finish(), "Ip(1.2.3.4:5)");
  EXPECT_EQ(DebugList().entry("a").entry("b").finish(), "[a, b]");
  EXPECT_EQ(DebugList(false, '{', '}').finish(), "{}");
  EXPECT_EQ(DebugMap().entry("k", "v").entry("k2", "v2").finish(), "{k: v, k2: v2}");
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option("7"), "Some(7)");
  EXPECT_EQ(debug_str("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

TEST(DebugText, AlternateFormsPutEachFieldOnALineAndIndentNestedValues) {
  // The inner value has to be built in the alternate form too. The outer one then indents its
  // lines by four more spaces, so b: 2 moves from column 4 to 8.
  const std::string inner = DebugStruct("Inner", true).field("b", "2").finish();
  EXPECT_EQ(DebugStruct("Name", true).field("a", "1").field("inner", inner).finish(),
            "Name {\n    a: 1,\n    inner: Inner {\n        b: 2,\n    },\n}");
  EXPECT_EQ(DebugList(true).entry("a").finish(), "[\n    a,\n]");
  EXPECT_EQ(DebugList(true).finish(), "[]");
  EXPECT_EQ(debug_option("x", true), "Some(\n    x,\n)");
}

}  // namespace
}  // namespace platform::text

namespace platform::text {
namespace {

TEST(DebugText, DurationsPickTheLargestWholeUnit) {
  using namespace std::chrono_literals;
  EXPECT_EQ(debug_duration(1500ms), "1.5s");
  EXPECT_EQ(debug_duration(10ms), "10ms");
  EXPECT_EQ(debug_duration(250us), "250\xc2\xb5s");
  // What is left below the unit becomes a fraction without trailing zeros: 1001 ns is 1.001 of a
  // microsecond.
  EXPECT_EQ(debug_duration(1001ns), "1.001\xc2\xb5s");
  EXPECT_EQ(debug_duration(0ns), "0ns");
  EXPECT_EQ(debug_duration(20s), "20s");
}

}  // namespace
}  // namespace platform::text
