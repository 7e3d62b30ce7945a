/*
 * Checks the unpadded base32 codecs against literal texts, against one another and against
 * malformed input. The standard alphabet is pinned by fixed vectors, and the z-base-32 test then
 * takes base32_encode as its reference, so it relies on those vectors. A decoder returns either
 * bytes or an error with kind, position and message, so the failure test asserts has_value() is
 * false before it reads the error.
 */
#include "platform/encoding/base32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/encoding/hex.h"

namespace platform::encoding {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Base32 cuts the bits into groups of five from the top and fills the last group with zeros: "f"
// is 01100110, giving 01100 (12, m or c) and 11000 (24, y or o).
TEST(Base32Test, KnownVectorsInEveryAlphabet) {
  struct Case {
    const char* input;
    const char* standard;
    const char* extended_hex;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "my", "co"},
      {"fo", "mzxq", "cpng"},
      {"foo", "mzxw6", "cpnmu"},
      {"foob", "mzxw6yq", "cpnmuog"},
      {"fooba", "mzxw6ytb", "cpnmuoj1"},
      {"foobar", "mzxw6ytboi", "cpnmuoj1e8"},
  };
  for (const auto& c : cases) {
    auto in = bytes_of(c.input);
    EXPECT_EQ(base32_encode(in), c.standard);
    EXPECT_EQ(base32hex_encode(in), c.extended_hex);
    EXPECT_EQ(base32_decode(c.standard).value(), in);
    EXPECT_EQ(base32hex_decode(c.extended_hex).value(), in);
  }
}

TEST(Base32Test, TicketBytesEncodeToTheirKnownText) {
  // 150 hex digits make 75 bytes, or 600 bits, which is exactly 120 symbols with no fill bits.
  auto bytes = hex_decode(
                   "00" + std::string(64, '0') + "0001000a000002d12200" +
                   "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262")
                   .value();
  ASSERT_EQ(bytes.size(), 75u);
  const std::string text =
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabaafaaaac2erablytjg47l6nbu2qeatpkg3omssm3zms4tlob"
      "ck34zgutzlsb6mtc";
  EXPECT_EQ(base32_encode(bytes), text);
  EXPECT_EQ(base32_decode(text).value(), bytes);
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(base32_decode(upper).value(), bytes);
}

TEST(Base32Test, ZBase32IsTheStandardBitStringInItsOwnAlphabet) {
  const std::string standard = "abcdefghijklmnopqrstuvwxyz234567";
  const std::string z = "ybndrfg8ejkmcpqxot1uwisza345h769";
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 41; ++n) {
    // Encoding comes before push_back, so lengths 0 to 40 are tested, starting with the empty
    // input.
    std::string s = base32_encode(data);
    for (char& c : s) c = z[standard.find(c)];
    ASSERT_EQ(zbase32_encode(data), s);
    ASSERT_EQ(zbase32_decode(s).value(), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base32Test, DecodeErrorsNameKindAndPosition) {
  struct Case {
    const char* text;
    EncodingKind kind;
    std::size_t position;
    const char* message;
  };
  // Length is checked before symbols: "m y" reports its length although the space is invalid too.
  // A length error points at the start of the incomplete group of eight, so nine characters give
  // 8. In "mz", z is 25 (11001) and its low two bits are left over but not zero, so that last
  // symbol is named.
  const Case cases[] = {
      {"a", EncodingKind::InvalidLength, 0, "invalid length at 0"},
      {"mzx", EncodingKind::InvalidLength, 0, "invalid length at 0"},
      {"mzxw6ytbo", EncodingKind::InvalidLength, 8, "invalid length at 8"},
      {"mzxw6y", EncodingKind::InvalidLength, 0, "invalid length at 0"},
      {"my======", EncodingKind::InvalidSymbol, 2, "invalid symbol at 2"},
      {"m1", EncodingKind::InvalidSymbol, 1, "invalid symbol at 1"},
      {"m y", EncodingKind::InvalidLength, 0, "invalid length at 0"},
      {"m yq", EncodingKind::InvalidSymbol, 1, "invalid symbol at 1"},
      {"mz", EncodingKind::NonZeroTrailingBits, 1, "non-zero trailing bits at 1"},
      {"mzxw7", EncodingKind::NonZeroTrailingBits, 4, "non-zero trailing bits at 4"},
      {"mzxw6yr", EncodingKind::NonZeroTrailingBits, 6, "non-zero trailing bits at 6"},
      {"\xc3\xa9", EncodingKind::InvalidSymbol, 0, "invalid symbol at 0"},
  };
  for (const auto& c : cases) {
    auto r = base32_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().position(), c.position) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  EXPECT_EQ(kind_text(EncodingKind::InvalidPadding), "invalid padding length");
}

TEST(Base32Test, DecodedLengthRejectsImpossibleCounts) {
  for (std::size_t n = 0; n < 24; ++n) {
    auto len = base32_decoded_length(n);
    // One to four leftover bytes take 2, 4, 5 or 7 symbols, so remainders 1, 3 and 6 cannot come
    // from an encoder. Six symbols carry 30 bits: three bytes and six spare bits, a whole symbol
    // too many.
    bool bad = n % 8 == 1 || n % 8 == 3 || n % 8 == 6;
    EXPECT_EQ(!len.has_value(), bad) << n;
    if (len) {
      EXPECT_EQ(*len, n * 5 / 8) << n;
    }
  }
  EXPECT_EQ(base32_decoded_length(52), 32u);
}

}  // namespace
}  // namespace platform::encoding
