/*
 * Builds the whole Huffman table at compile time from a list of code lengths, then encodes and
 * decodes strings with it. The lengths give each symbol its code, and the same pass records where
 * the codes of each length begin, so decoding finds a symbol with a range check instead of walking
 * a tree. The functions share only these constants and keep no state between calls.
 */
#include "huffman.h"

#include <array>

namespace quic_interop {
namespace {

constexpr unsigned kSymbols = 257;
constexpr unsigned kMaxLength = 30;

// Code lengths by symbol. Printable ASCII is short; control bytes and most bytes above 0x7f are long.
constexpr std::array<std::uint8_t, kSymbols> kLengths = [] {
  // Starts at zero so that a symbol left out of the lists below keeps length 0, which the
  // static_assert after kCanonical turns into a build error.
  std::array<std::uint8_t, kSymbols> len{};
  auto set = [&](unsigned bits, std::initializer_list<unsigned> symbols) {
    for (unsigned s : symbols) len[s] = static_cast<std::uint8_t>(bits);
  };
  set(5, {'0', '1', '2', 'a', 'c', 'e', 'i', 'o', 's', 't'});
  set(6, {' ', '%', '-', '.', '/', '3', '4', '5', '6', '7', '8', '9', '=', 'A', '_',
          'b', 'd', 'f', 'g', 'h', 'l', 'm', 'n', 'p', 'r', 'u'});
  set(7, {':', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
          'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'Y', 'j', 'k', 'q', 'v', 'w', 'x', 'y', 'z'});
  set(8, {'&', '*', ',', ';', 'X', 'Z'});
  set(10, {'!', '"', '(', ')', '?'});
  set(11, {'\'', '+', '|'});
  set(12, {'#', '>'});
  set(13, {0, '$', '@', '[', ']', '~'});
  set(14, {'^', '}'});
  set(15, {'<', '`', '{'});
  set(19, {'\\', 195, 208});
  set(20, {128, 130, 131, 162, 184, 194, 224, 226});
  set(21, {153, 161, 167, 172, 176, 177, 179, 209, 216, 217, 227, 229, 230});
  set(22, {129, 132, 133, 134, 136, 146, 154, 156, 160, 163, 164, 169, 170, 173, 178, 181, 185,
           186, 187, 189, 190, 196, 198, 228, 232, 233});
  set(23, {1, 135, 137, 138, 139, 140, 141, 143, 147, 149, 150, 151, 152, 155, 157, 158, 165,
           166, 168, 174, 175, 180, 182, 183, 188, 191, 197, 231, 239});
  set(24, {9, 142, 144, 145, 148, 159, 171, 206, 215, 225, 236, 237});
  set(25, {199, 207, 234, 235});
  set(26, {192, 193, 200, 201, 202, 205, 210, 213, 218, 219, 238, 240, 242, 243, 255});
  set(27, {203, 204, 211, 212, 214, 221, 222, 223, 241, 244, 245, 246, 247, 248, 250, 251, 252,
           253, 254});
  set(28, {2, 3, 4, 5, 6, 7, 8, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28,
           29, 30, 31, 127, 220, 249});
  set(30, {10, 13, 22, 256});
  return len;
}();

struct Canonical {
  std::array<std::uint32_t, kSymbols> code{};
  // Per length: the first code, how many codes, and where its symbols start in `sorted`.
  std::array<std::uint32_t, kMaxLength + 1> first{};
  std::array<std::uint32_t, kMaxLength + 1> count{};
  std::array<std::uint32_t, kMaxLength + 1> offset{};
  std::array<std::uint16_t, kSymbols> sorted{};
};

// Codes count up within a length and double when the length grows. The ten 5-bit symbols take 0 to
// 9, so 'a' is 3; the counter then stands at 10, and the shift makes 20 the first 6-bit code, that
// of the space.
constexpr Canonical kCanonical = [] {
  Canonical c{};
  for (unsigned s = 0; s < kSymbols; ++s) ++c.count[kLengths[s]];
  std::uint32_t code = 0;
  std::uint32_t at = 0;
  for (unsigned bits = 1; bits <= kMaxLength; ++bits) {
    code <<= 1;
    c.first[bits] = code;
    c.offset[bits] = at;
    for (unsigned s = 0; s < kSymbols; ++s) {
      if (kLengths[s] != bits) continue;
      c.code[s] = code++;
      c.sorted[at++] = static_cast<std::uint16_t>(s);
    }
  }
  return c;
}();

// Every symbol has a length and the code is complete: the last code of the longest length is all ones.
static_assert([] {
  for (unsigned s = 0; s < kSymbols; ++s)
    if (kLengths[s] == 0) return false;
  return kCanonical.code[256] == (1u << kMaxLength) - 1 && kCanonical.sorted[kSymbols - 1] == 256;
}());

}  // namespace

// Past 256 both return 0. Only the length tells an unknown symbol apart, since 0 is also the real
// code of '0'.
unsigned huffman_code_length(unsigned symbol) { return symbol < kSymbols ? kLengths[symbol] : 0; }
std::uint32_t huffman_code(unsigned symbol) { return symbol < kSymbols ? kCanonical.code[symbol] : 0; }

std::size_t huffman_encoded_size(std::string_view text) {
  std::size_t bits = 0;
  for (unsigned char ch : text) bits += kLengths[ch];
  return (bits + 7) / 8;
}

void huffman_encode(std::string_view text, std::vector<std::uint8_t>& out) {
  std::uint64_t acc = 0;
  unsigned pending = 0;
  for (unsigned char ch : text) {
    // At most 7 leftover bits plus a 30-bit code are held here, well within 64.
    acc = (acc << kLengths[ch]) | kCanonical.code[ch];
    pending += kLengths[ch];
    while (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> pending));
    }
    acc &= (std::uint64_t{1} << pending) - 1;
  }
  // Fills the last byte with 1-bits: "a" is 00011, so 0xff >> 5 adds three ones and gives 0x1f.
  if (pending > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - pending)) | (0xffu >> pending)));
}

std::optional<std::string> huffman_decode(std::span<const std::uint8_t> encoded) {
  std::string text;
  std::uint32_t code = 0;
  unsigned bits = 0;
  bool all_ones = true;
  for (std::uint8_t byte : encoded) {
    for (int i = 7; i >= 0; --i) {
      const std::uint32_t bit = (byte >> i) & 1u;
      code = (code << 1) | bit;
      all_ones = all_ones && bit == 1;
      ++bits;
      // Shorter codes were ruled out on earlier bits, so a hit in this length's range is a whole
      // symbol. After 00011, `first` is 0 and the index 3, which `sorted` maps to 'a'.
      const std::uint32_t index = code - kCanonical.first[bits];
      if (code >= kCanonical.first[bits] && index < kCanonical.count[bits]) {
        const unsigned symbol = kCanonical.sorted[kCanonical.offset[bits] + index];
        if (symbol == 256) return std::nullopt;
        text.push_back(static_cast<char>(symbol));
        code = 0;
        bits = 0;
        all_ones = true;
      } else if (bits == kMaxLength) {
        return std::nullopt;  // unreachable for a complete code; kept as a bound
      }
    }
  }
  // Both variables cover only the bits since the last symbol. An extra 0xff byte leaves eight and
  // fails; empty input leaves none and gives an empty string.
  if (bits > 7 || !all_ones) return std::nullopt;
  return text;
}

}  // namespace quic_interop
