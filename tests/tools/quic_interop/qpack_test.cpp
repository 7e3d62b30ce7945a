/*
 * Checks the QPACK field section coder, which works with the static table alone. The encoder's
 * output is compared byte by byte, then decoded again, and hand-built sections cover forms the
 * encoder does not produce in these tests, such as Huffman strings. The rest must be refused:
 * references to a dynamic table, broken integers or strings, and sections that grow too large once
 * decoded. Each section opens with two bytes, the required insert count and the base, both zero
 * here when no dynamic table is used.
 */
#include "qpack.h"

#include <gtest/gtest.h>

#include "huffman.h"

namespace quic_interop {
namespace {

using B = std::vector<std::uint8_t>;

TEST(QpackTest, EncodesStaticMatchesNameReferencesAndLiterals) {
  // The published example: a name reference to ":path" with a literal value.
  EXPECT_EQ(qpack_encode_field_section({{":path", "/index.html"}}),
            (B{0x00, 0x00, 0x51, 0x0b, '/', 'i', 'n', 'd', 'e', 'x', '.', 'h', 't', 'm', 'l'}));
  // Exact static matches: ":method GET" is 17, ":status 200" 25, ":status 100" 63 (two bytes: it
  // fills the 6-bit prefix).
  EXPECT_EQ(qpack_encode_field_section({{":method", "GET"}, {":status", "200"}, {":status", "100"}}),
            (B{0x00, 0x00, 0xd1, 0xd9, 0xff, 0x00}));
  // With no static name to refer to, the name is spelled out: 0x23 is the literal-name pattern
  // 0x20 plus the length 3, and the value has its own length byte.
  EXPECT_EQ(qpack_encode_field_section({{"x-a", "b"}}), (B{0x00, 0x00, 0x23, 'x', '-', 'a', 0x01, 'b'}));
}

TEST(QpackTest, DecodesWhatItEncodesAndHuffmanStrings) {
  // The 300-byte value overflows the 7-bit length prefix: 127 fills it, and the remaining 173
  // takes two more bytes.
  const std::vector<Header> headers{{":method", "GET"},       {":scheme", "https"},
                                    {":authority", "127.0.0.1:4433"}, {":path", "/f"},
                                    {"user-agent", "test"},   {"x-long-name-that-is-not-in-the-table", std::string(300, 'v')}};
  auto decoded = qpack_decode_field_section(qpack_encode_field_section(headers));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
  EXPECT_EQ(*decoded, headers);

  // Huffman-coded name and value (H bits set), as other encoders send them.
  B section{0x00, 0x00};
  B name, value;
  huffman_encode("x-custom", name);
  huffman_encode("some value", value);
  // The length is that of the Huffman-coded bytes, not of the text they decode to.
  qpack_encode_integer(section, 0x28, 3, name.size());  // 001 N=0 H=1
  section.insert(section.end(), name.begin(), name.end());
  qpack_encode_integer(section, 0x80, 7, value.size());  // H=1
  section.insert(section.end(), value.begin(), value.end());
  // 92 does not fit in four bits, so the prefix is filled with 15 and the remaining 77 follows:
  // 0x5f, 0x4d.
  qpack_encode_integer(section, 0x50, 4, 92);  // "server", name reference
  qpack_encode_integer(section, 0x80, 7, value.size());
  section.insert(section.end(), value.begin(), value.end());
  decoded = qpack_decode_field_section(section);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
  EXPECT_EQ(*decoded, (std::vector<Header>{{"x-custom", "some value"}, {"server", "some value"}}));
}

TEST(QpackTest, RejectsDynamicReferencesAndMalformedSections) {
  // Most cases start with a valid 0x00, 0x00 so that the decoder gets as far as the faulty line.
  // For the static index, 0xff fills the 6-bit prefix with 63 and 0x24 adds 36, which gives 99,
  // one past the last entry.
  const struct {
    const char* why;
    B bytes;
    H3ErrorCode code;
  } cases[] = {
      {"empty", {}, H3ErrorCode::QpackDecompressionFailed},
      {"no base", {0x00}, H3ErrorCode::QpackDecompressionFailed},
      {"required insert count", {0x02, 0x00, 0xd1}, H3ErrorCode::QpackDecompressionFailed},
      {"dynamic indexed", {0x00, 0x00, 0x80}, H3ErrorCode::QpackDecompressionFailed},
      {"dynamic name reference", {0x00, 0x00, 0x40, 0x00}, H3ErrorCode::QpackDecompressionFailed},
      {"post-base indexed", {0x00, 0x00, 0x10}, H3ErrorCode::QpackDecompressionFailed},
      {"post-base name reference", {0x00, 0x00, 0x00, 0x00}, H3ErrorCode::QpackDecompressionFailed},
      {"static index 99", {0x00, 0x00, 0xff, 0x24}, H3ErrorCode::QpackDecompressionFailed},
      {"value longer than the section", {0x00, 0x00, 0x51, 0x05, 'a'}, H3ErrorCode::QpackDecompressionFailed},
      {"integer without end", {0x00, 0x00, 0x51, 0x7f, 0xff, 0xff}, H3ErrorCode::QpackDecompressionFailed},
      {"integer overflow",
       {0x00, 0x00, 0x51, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       H3ErrorCode::QpackDecompressionFailed},
      {"bad Huffman value", {0x00, 0x00, 0x51, 0x81, 0x1e}, H3ErrorCode::QpackDecompressionFailed},
  };
  for (const auto& c : cases) {
    auto r = qpack_decode_field_section(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().code, c.code) << c.why;
  }
  // A section that expands beyond the limit (one-byte lines naming 40-byte fields).
  B many{0x00, 0x00};
  // Name and value take 15 + 17 = 32 bytes, and HTTP/3 counts 32 more for each field. The 100
  // lines thus come to 6400, which is over 4096 but under 8192, although the section itself is
  // only 102 bytes long.
  many.insert(many.end(), 100, 0xc0 | 31);  // "accept-encoding: gzip, deflate, br"
  auto r = qpack_decode_field_section(many, 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, H3ErrorCode::ExcessiveLoad);
  EXPECT_TRUE(qpack_decode_field_section(many, 8192).has_value());
}

}  // namespace
}  // namespace quic_interop
