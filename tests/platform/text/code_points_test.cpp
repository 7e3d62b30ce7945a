/*
 * Checks text measured in code points instead of bytes: counting, cutting and padding.
 */
#include "platform/text/code_points.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(CodePointsTest, CountCutAndPadByCodePoints) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t cut_at;
    std::string cut;
  };
  // The literal "a\xff" "b" is split because a hex escape takes in all hex digits that follow it,
  // b included.
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"caf\xc3\xa9s", 5, 4, "caf\xc3\xa9"},               // a two-byte é counts once
      {"\xe2\x9a\xa1 go", 4, 1, "\xe2\x9a\xa1"},           // never splits the three-byte ⚡
      {"\xf0\x9f\x93\xa6\xf0\x9f\x93\xa6", 2, 1, "\xf0\x9f\x93\xa6"},
      {"a\xff" "b", 3, 2, "a\xff"},                        // an invalid byte counts as one
      {"abc", 3, 10, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(code_point_count(c.text), c.count);
    EXPECT_EQ(cut_code_points(c.text, c.cut_at), c.cut);
  }
  // The text is five bytes but four code points, so two spaces reach the width of 6.
  EXPECT_EQ(pad_right("caf\xc3\xa9", 6), "caf\xc3\xa9  ");
  EXPECT_EQ(pad_left("\xe2\x9a\xa1", 3, '.'), "..\xe2\x9a\xa1");
  // Text beyond the width is returned whole, never cut.
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  EXPECT_EQ(pad_left("", 2), "  ");
}

}  // namespace
}  // namespace platform::text
