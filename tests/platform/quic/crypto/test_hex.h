/*
 * Converts between bytes and lower-case hex text, so that tests can write and compare keys and
 * digests as readable strings.
 */
#pragma once
// Hex helpers for the crypto tests (whitespace in hex input is ignored).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::quic::crypto::testing {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  // -1 means that no half byte is waiting. For "9d", hi becomes 9 and then 9 << 4 | 13 gives 0x9d;
  // a final digit without a partner is dropped.
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

template <class Bytes>
std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

}  // namespace platform::quic::crypto::testing
