#pragma once
// The 128-bit checksums that guard commit slots and tree pages: XXH3-128 with seed 0 and the default
// secret. Stored as 16 bytes little-endian, the low 64-bit half first (not the hash library's canonical
// big-endian form).

#include <cstddef>
#include <cstdint>
#include <span>

namespace mosk::tree_store::page_store {

using Checksum = unsigned __int128;

Checksum xxh3_hash128(std::span<const std::uint8_t> bytes) noexcept;

// Writes `value` into out[0..16), low half first.
void store_checksum(Checksum value, std::uint8_t* out) noexcept;
Checksum load_checksum(const std::uint8_t* in) noexcept;

}  // namespace mosk::tree_store::page_store
