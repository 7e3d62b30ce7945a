/*
 * Checks that hex encoding writes two lower-case digits per byte, that decoding reverses it for
 * all 256 byte values, and that malformed text fails with a kind and a position.
 */
#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

TEST(HexTest, EncodesLowerCaseAndRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(text).value(), all);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(HexTest, DecodeIsStrict) {
  struct Case {
    const char* text;
    EncodingKind kind;
    std::size_t position;
  };
  // An odd length is reported at the unpaired last digit, so "abc" gives 2. Upper case is refused
  // here, unlike in base32_decode, and a symbol error names the character, not its pair: "aF"
  // gives 1.
  const Case cases[] = {
      {"abc", EncodingKind::InvalidLength, 2},
      {"AB", EncodingKind::InvalidSymbol, 0},
      {"aF", EncodingKind::InvalidSymbol, 1},
      {"0g", EncodingKind::InvalidSymbol, 1},
      {" 0", EncodingKind::InvalidSymbol, 0},
      {"00+1", EncodingKind::InvalidSymbol, 2},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().position(), c.position) << c.text;
  }
}

}  // namespace
}  // namespace platform::encoding
