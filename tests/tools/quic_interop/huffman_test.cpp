/*
 * Checks the HTTP header Huffman code in three ways: against known encodings, by a round trip over
 * every byte value with a proof that the code is complete, and with inputs the decoder must
 * refuse. The size function is compared with the real output because it has to agree with the
 * encoder exactly.
 */
#include "huffman.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quic_interop {
namespace {

// Reads two digits per byte; an odd digit at the end is dropped.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Published encodings of header values (the worked examples of the HTTP/2 header compression).
TEST(HuffmanTest, KnownEncodings) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
      {"gzip", "9bd9ab"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    huffman_encode(c.text, out);
    EXPECT_EQ(out, hex(c.encoded)) << c.text;
    EXPECT_EQ(huffman_encoded_size(c.text), out.size()) << c.text;
    EXPECT_EQ(huffman_decode(hex(c.encoded)), c.text) << c.text;
  }
}

TEST(HuffmanTest, EveryByteRoundTripsAndTheCodeIsPrefixFree) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::vector<std::uint8_t> out;
  huffman_encode(all + all, out);
  EXPECT_EQ(huffman_decode(out), all + all);
  // Exactly complete (Kraft sum of 1): no code is a prefix of another and none is missing.
  long double sum = 0;
  // Symbol 256 is the end-of-string mark and belongs in the sum. Each term is a power of two, so
  // the floating-point sum is exact and can be compared with ==.
  for (unsigned s = 0; s <= 256; ++s) sum += 1.0L / static_cast<long double>(1ull << huffman_code_length(s));
  EXPECT_EQ(sum, 1.0L);
  EXPECT_EQ(huffman_code(256), (1u << 30) - 1);
}

TEST(HuffmanTest, RejectsEndOfStringAndBadPadding) {
  const struct {
    const char* why;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"end-of-string inside", {0xff, 0xff, 0xff, 0xff}},
      {"eight bits of padding", {0x07, 0xff}},            // "0" then 3 + 8 one-bits
      {"padding with a zero bit", {0x1e}},                 // "a" (00011) then 110
      {"a long code cut short", {0xff, 0xfe}},             // the start of a 23+ bit code
  };
  for (const auto& c : cases) EXPECT_FALSE(huffman_decode(c.bytes).has_value()) << c.why;
  EXPECT_EQ(huffman_decode(std::vector<std::uint8_t>{}), "");
  // 0x07 is 00000 for "0" and then three one-bits. Padding of up to seven one-bits is accepted,
  // whereas the 0x07, 0xff case above has eleven.
  EXPECT_EQ(huffman_decode(std::vector<std::uint8_t>{0x07}), "0");
}

}  // namespace
}  // namespace quic_interop
