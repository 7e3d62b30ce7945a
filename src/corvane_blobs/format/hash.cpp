/*
 * Computes BLAKE3 hashes and writes them as hex text, high half of each byte first, so 0xaf
 * becomes "af".
 */
#include "corvane_blobs/format/hash.h"

#include "platform/blake3/blake3.h"

namespace corvane_blobs::format {

Hash Hash::of(std::span<const std::uint8_t> data) { return Hash(platform::blake3::hash(data)); }

const Hash& Hash::empty() {
  // Computed on the first call and shared afterwards; C++ makes this initialisation thread-safe.
  static const Hash hash = of({});
  return hash;
}

std::string Hash::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (auto b : bytes_) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string Hash::debug_alternate() const { return "Hash(\n    " + to_hex() + ",\n)"; }

}  // namespace corvane_blobs::format
