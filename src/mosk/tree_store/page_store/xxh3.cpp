/*
 * Computes page checksums and converts them to and from 16 bytes with shifts, so the stored form
 * is the same on a host of either byte order.
 */
#include "mosk/tree_store/page_store/xxh3.h"

#include <xxhash.h>


namespace mosk::tree_store::page_store {

Checksum xxh3_hash128(std::span<const std::uint8_t> bytes) noexcept {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return (static_cast<Checksum>(h.high64) << 64) | h.low64;
}

void store_checksum(Checksum value, std::uint8_t* out) noexcept {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Checksum load_checksum(const std::uint8_t* in) noexcept {
  Checksum v = 0;
  // Starts at the top byte, so `in[0]` ends in the lowest bits.
  for (int i = 15; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace mosk::tree_store::page_store
