/*
 * Hashes the input, empty input included, and turns the first three digest bytes into table
 * symbols appended as UTF-8.
 */
#include "corvane_blobs/api/blobs/emoji_fingerprint.h"

#include <array>

#include "platform/blake3/blake3.h"

namespace corvane_blobs::api::blobs {
namespace {

// Order and length both decide the output: changing either gives other fingerprints for the same
// bytes.
constexpr std::array<char32_t, 63> kSymbols = {
    0x1F600, 0x1F602, 0x1F60D, 0x1F60E, 0x1F622, 0x1F621, 0x1F631, 0x1F634, 0x1F913, 0x1F914, 0x1F917,
    0x1F922, 0x1F921, 0x1F916, 0x1F47D, 0x1F47E, 0x1F47B, 0x1F480, 0x1F4A9, 0x2665,  0x1F4A5, 0x1F4A6,
    0x1F4A8, 0x1F4AB, 0x1F4AC, 0x1F4AD, 0x1F4B0, 0x1F4B3, 0x1F4BC, 0x1F4C8, 0x1F4C9, 0x1F4CD, 0x1F4E2,
    0x1F4E6, 0x1F4F1, 0x1F4F7, 0x1F4FA, 0x1F383, 0x1F384, 0x1F389, 0x1F38B, 0x1F38D, 0x1F392, 0x1F393,
    0x1F396, 0x1F3A4, 0x1F3A7, 0x1F3AE, 0x1F3B0, 0x1F3B2, 0x1F3B3, 0x1F3B4, 0x1F3B5, 0x1F3B7, 0x1F3B8,
    0x1F3B9, 0x1F3BA, 0x1F3BB, 0x1F3BC, 0x1F3C0, 0x1F3C1, 0x1F3C6, 0x1F3C8,
};

// Writes only the three- and four-byte forms, so cp must be at least 0x800; the table's smallest
// entry, 0x2665, becomes E2 99 A5.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string emoji_fingerprint(std::span<const std::uint8_t> bytes) {
  const auto digest = platform::blake3::hash(bytes);
  std::string out;
  // A digest byte of 200 gives 200 % 63 = 11, the twelfth entry; two bytes may pick the same one.
  for (int i = 0; i < 3; ++i) append_utf8(out, kSymbols[digest[i] % kSymbols.size()]);
  return out;
}

}  // namespace corvane_blobs::api::blobs
