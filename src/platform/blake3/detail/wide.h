#pragma once
// Internal to platform::blake3: hashing many whole chunks side by side.

#include <cstddef>
#include <cstdint>

#include "platform/blake3/detail/impl.h"

namespace platform::blake3::detail {

// Most chunks hashed in one batch (bounds the stack buffers).
inline constexpr std::size_t kMaxBatchChunks = 256;

// Hashes n whole chunks (input holds n × 1024 bytes; chunk i has counter counter + i), then merges
// neighbours into parents `levels` times, and writes the n >> levels resulting non-root chaining
// values to out (32 bytes each). Preconditions: 1 ≤ n ≤ kMaxBatchChunks, n a multiple of 2^levels.
void hash_full_chunks(const Impl& impl, const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                      const std::uint32_t key[8], std::uint8_t flags, unsigned levels, std::uint8_t* out);

// The same over chunks at arbitrary addresses: chunk i (1024 bytes at chunks[i]) has counter
// counter + i.
void hash_full_chunks_at(const Impl& impl, const std::uint8_t* const* chunks, std::size_t n, std::uint64_t counter,
                         const std::uint32_t key[8], std::uint8_t flags, unsigned levels, std::uint8_t* out);

}  // namespace platform::blake3::detail
