/*
 * Hashes whole inputs through a temporary Hasher, and computes the values of subtrees and parent
 * nodes for callers that put the tree together themselves. The subtree functions pass batches of
 * full chunks to the active backend, which reduces them to one value per subtree in a stack
 * buffer, and then copy the values out. Subtrees that are too large for a batch or cut short by
 * the end of input go one at a time to subtree_chaining_value.
 */
#include "platform/blake3/blake3.h"

#include <cstring>

#include "platform/blake3/detail/impl.h"
#include "platform/blake3/detail/wide.h"
#include "platform/blake3/hasher.h"
#include "platform/error/assert.h"

namespace platform::blake3 {

using namespace detail;

Digest hash(std::span<const std::uint8_t> input) { return Hasher().update(input).finalize(); }

Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input) {
  return Hasher::new_keyed(key).update(input).finalize();
}

Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Hasher::new_derive_key(context).update(key_material).finalize();
}

void subtree_chaining_values(std::span<const std::uint8_t> input, std::uint64_t start_chunk, unsigned log2_chunks,
                             std::span<Digest> out) {
  KESTRUNE_ASSERT(!input.empty() && log2_chunks < 64, "subtrees are non-empty and of a representable size");
  const std::uint64_t subtree_chunks = std::uint64_t{1} << log2_chunks;
  KESTRUNE_ASSERT(start_chunk % subtree_chunks == 0, "subtrees start at a multiple of their size");
  // Both divisions round up: 5000 bytes make 5 chunks, and with log2_chunks 1 those make 3
  // subtrees.
  const std::uint64_t total_chunks = (input.size() + kChunkLen - 1) / kChunkLen;
  const std::uint64_t count = (total_chunks + subtree_chunks - 1) / subtree_chunks;
  KESTRUNE_ASSERT(out.size() == count, "one output per subtree");

  std::size_t done = 0;  // subtrees written
  const std::uint8_t* p = input.data();
  std::uint64_t counter = start_chunk;
  // Larger subtrees would leave per_batch at zero, so they skip batching and all go to the last
  // loop.
  if (subtree_chunks <= kMaxBatchChunks) {
    // Rounds down, so a short last subtree stays out of the batches: 5000 bytes hold 2 whole
    // subtrees of 2048, leaving 904 bytes.
    const std::size_t whole = input.size() / (subtree_chunks * kChunkLen);
    const std::size_t per_batch = kMaxBatchChunks / subtree_chunks;
    std::uint8_t buf[kMaxBatchChunks * 32];
    while (done < whole) {
      const std::size_t k = std::min(per_batch, whole - done);
      const std::size_t chunks = k * subtree_chunks;
      hash_full_chunks(active_impl(), p, chunks, counter, kIv, 0, log2_chunks, buf);
      for (std::size_t i = 0; i < k; ++i) std::memcpy(out[done + i].data(), buf + 32 * i, 32);
      done += k;
      p += chunks * kChunkLen;
      counter += chunks;
    }
  }
  const std::uint8_t* end = input.data() + input.size();
  // `p` and `counter` carry on from where the batches stopped; the minimum clamps the last subtree
  // to the bytes left.
  while (done < count) {
    const std::size_t len = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(end - p), subtree_chunks * kChunkLen));
    out[done] = subtree_chaining_value({p, len}, counter, false);
    ++done;
    p += len;
    counter += subtree_chunks;
  }
}

void subtree_chaining_values_at(std::span<const std::uint8_t* const> starts, std::uint64_t start_chunk,
                                unsigned log2_chunks, std::span<Digest> out) {
  // With more than kMaxBatchChunks chunks per subtree, per_batch would be zero and the loop would
  // never advance.
  KESTRUNE_ASSERT(log2_chunks <= 8 && out.size() == starts.size(), "subtrees fit a batch; one output each");
  const std::size_t per = std::size_t{1} << log2_chunks;
  KESTRUNE_ASSERT(start_chunk % per == 0, "subtrees start at a multiple of their size");
  const std::size_t per_batch = kMaxBatchChunks / per;
  const std::uint8_t* chunks[kMaxBatchChunks];
  std::uint8_t buf[kMaxBatchChunks * 32];
  for (std::size_t done = 0; done < starts.size();) {
    const std::size_t k = std::min(per_batch, starts.size() - done);
    // Flattens the subtrees into one chunk list: with per 4, chunk 2 of the batch's second subtree
    // lands in chunks[6].
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t c = 0; c < per; ++c) chunks[i * per + c] = starts[done + i] + c * kChunkLen;
    // Counters follow a subtree's index in `starts`, not its address.
    hash_full_chunks_at(active_impl(), chunks, k * per, start_chunk + done * per, kIv, 0, log2_chunks, buf);
    for (std::size_t i = 0; i < k; ++i) std::memcpy(out[done + i].data(), buf + 32 * i, 32);
    done += k;
  }
}

Digest parent_cv(const Digest& left, const Digest& right, bool is_root) {
  std::uint8_t block[64];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  Digest d;
  // The root flag enters the compression, so a root value can't be derived from the same node's
  // chaining value.
  if (is_root) {
    std::uint8_t wide[64];
    active_impl().compress_xof(kIv, block, 64, 0, kParent | kRoot, wide);
    std::memcpy(d.data(), wide, 32);
  } else {
    std::uint32_t cv[8];
    // Works on a copy because the compression overwrites its chaining value.
    std::memcpy(cv, kIv, sizeof cv);
    active_impl().compress_in_place(cv, block, 64, 0, kParent);
    for (int i = 0; i < 8; ++i) store32(d.data() + 4 * i, cv[i]);
  }
  return d;
}

}  // namespace platform::blake3
