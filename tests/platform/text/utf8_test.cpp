/*
 * Checks UTF-8 validation, lossy repair and encoding. One table drives the validator, its
 * yes-or-no form and the repair, so the three must agree on what is invalid.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Utf8Test, ValidationAndLossyDecoding) {
  struct Case {
    std::string input;
    std::optional<std::size_t> first_invalid;
    std::string lossy;
  };
  const std::string fffd = "\xef\xbf\xbd";
  // The offset is the byte where the bad sequence starts, not where it breaks off: 1 for
  // "x\xe2\x82y". A cut-off but so far valid prefix such as \xe2\x82 becomes one replacement,
  // while in \xe0\x80\xaf no second byte may follow \xe0 like that, so the three bytes give three.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"plain ascii", std::nullopt, "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", std::nullopt, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"\xf4\x8f\xbf\xbf", std::nullopt, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"a\x80z", 1, "a" + fffd + "z"},                          // lone continuation byte
      {"\xc0\xaf", 0, fffd + fffd},                             // overlong '/'
      {"\xe0\x80\xaf", 0, fffd + fffd + fffd},                  // overlong, three bytes
      {"\xed\xa0\x80", 0, fffd + fffd + fffd},                  // a surrogate
      {"\xf4\x90\x80\x80", 0, fffd + fffd + fffd + fffd},       // above U+10FFFF
      {"\xe2\x82", 0, fffd},                                    // truncated: one maximal subpart
      {"x\xe2\x82y", 1, "x" + fffd + "y"},
      {"\xf0\x9f\x93", 0, fffd},
      {"\xff\xfe", 0, fffd + fffd},
      {std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(first_invalid_utf8(c.input), c.first_invalid);
    EXPECT_EQ(is_valid_utf8(c.input), !c.first_invalid.has_value());
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
  }
}

TEST(Utf8Test, AppendWritesEveryLength) {
  std::string out;
  // The four characters take one, two, three and four bytes, and each call adds to what out
  // already holds.
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F4E6'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa6");
}

}  // namespace
}  // namespace platform::text
