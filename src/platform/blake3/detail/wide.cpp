/*
 * Hashes a batch of whole chunks with one hash_many call, then reduces the resulting chaining
 * values by halves, one call per tree level. The contiguous form only builds a pointer array and
 * hands over to the pointer form. Intermediate levels live in stack buffers, and no root flag is
 * set, so the results stay inner nodes.
 */
#include "platform/blake3/detail/wide.h"

#include <cstring>

#include "platform/error/assert.h"

namespace platform::blake3::detail {

void hash_full_chunks(const Impl& impl, const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                      const std::uint32_t key[8], std::uint8_t flags, unsigned levels, std::uint8_t* out) {
  KESTRUNE_ASSERT(n <= kMaxBatchChunks, "chunk batch fits the buffers");
  const std::uint8_t* chunks[kMaxBatchChunks];
  for (std::size_t i = 0; i < n; ++i) chunks[i] = input + i * kChunkLen;
  hash_full_chunks_at(impl, chunks, n, counter, key, flags, levels, out);
}

void hash_full_chunks_at(const Impl& impl, const std::uint8_t* const* chunks, std::size_t n, std::uint64_t counter,
                         const std::uint32_t key[8], std::uint8_t flags, unsigned levels, std::uint8_t* out) {
  // The mask keeps the low bits: with levels = 3 it is 7, so n must be a multiple of 8 and each
  // halving comes out even.
  KESTRUNE_ASSERT(n >= 1 && n <= kMaxBatchChunks && (n & ((std::size_t{1} << levels) - 1)) == 0,
                  "chunk batch fits the buffers and the requested merge levels");
  alignas(64) std::uint8_t a[kMaxBatchChunks * 32];
  alignas(64) std::uint8_t b[kMaxBatchChunks / 2 * 32];
  const std::uint8_t* ptrs[kMaxBatchChunks];
  std::uint8_t* cur = levels == 0 ? out : a;
  impl.hash_many(chunks, n, kBlocksPerChunk, key, counter, true, flags, kChunkStart, kChunkEnd, cur);
  std::size_t count = n;
  for (unsigned level = 0; level < levels; ++level) {
    count /= 2;
    // Two neighbouring 32-byte values already form a 64-byte parent block, so pointing at them
    // avoids a copy.
    for (std::size_t i = 0; i < count; ++i) ptrs[i] = cur + 64 * i;
    // Alternating between a and b keeps a level from overwriting its own inputs. The last level
    // writes directly to out.
    std::uint8_t* next = level + 1 == levels ? out : (cur == a ? b : a);
    impl.hash_many(ptrs, count, 1, key, 0, false, flags | kParent, 0, 0, next);
    cur = next;
  }
}

}  // namespace platform::blake3::detail
