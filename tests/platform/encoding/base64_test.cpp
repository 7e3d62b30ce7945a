/*
 * Checks two base64 forms: the URL alphabet without padding, encoded and decoded, and the standard
 * alphabet with padding, where only encoding is tested. The URL decoder is held to one accepted
 * spelling per byte string, so padding, the other alphabet and stray fill bits must fail with an
 * exact kind and position.
 */
#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

std::vector<std::uint8_t> base64_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64UrlTest, KnownVectorsWithoutPadding) {
  struct Case {
    std::vector<std::uint8_t> input;
    const char* text;
  };
  // The last two cases reach values 62 and 63, where the alphabets differ: fb ff splits into 62,
  // 63 and 60, written "-_8" here and "+/8=" in the standard form.
  const Case cases[] = {
      {{}, ""},
      {base64_bytes_of("f"), "Zg"},
      {base64_bytes_of("fo"), "Zm8"},
      {base64_bytes_of("foo"), "Zm9v"},
      {base64_bytes_of("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff}, "-_8"},
      {{0xff, 0xff, 0xfe}, "___-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.input), c.text);
    EXPECT_EQ(base64url_decode(c.text).value(), c.input) << c.text;
  }
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("u:"), "dTo="},
      {bytes_of("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {{0xfb, 0xff}, "+/8="},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(base64_encode(input), text);
}

TEST(Base64UrlTest, DecodeRefusesEverythingButCanonicalUnpaddedText) {
  struct Case {
    const char* text;
    EncodingKind kind;
    std::size_t position;
  };
  // Five characters leave one over after a group of four, and the error points at that group's
  // start, 4. In "Zh", h is 33 (100001); its low four bits lie beyond the single byte and must be
  // zero, as they are in "Zg".
  const Case cases[] = {
      {"Zg==", EncodingKind::InvalidSymbol, 2},  // padding
      {"Zm9vY", EncodingKind::InvalidLength, 4},  // a lone final character
      {"Zm+v", EncodingKind::InvalidSymbol, 2},  // standard alphabet
      {"Zm/v", EncodingKind::InvalidSymbol, 2},
      {"Zm9 vw", EncodingKind::InvalidSymbol, 3},
      {"Zh", EncodingKind::NonZeroTrailingBits, 1},
      {"Zm9", EncodingKind::NonZeroTrailingBits, 2},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().position(), c.position) << c.text;
  }
}

}  // namespace
}  // namespace platform::encoding
