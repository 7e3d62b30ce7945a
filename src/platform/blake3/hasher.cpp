/*
 * Hashes input incrementally as a binary tree over chunks. The open chunk is kept in a small block
 * buffer, and finished subtrees wait as chaining values on a stack, merged as soon as a pair is
 * complete. Long input skips the buffer and goes through hash_full_chunks in aligned batches. The
 * newest chunk is held back until more input arrives, because only then is it known not to be the
 * root. Finalizing folds the stack into one pending compression, which then yields the root bytes.
 */
#include "platform/blake3/hasher.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/blake3/detail/impl.h"
#include "platform/blake3/detail/wide.h"
#include "platform/error/assert.h"

namespace platform::blake3 {

using namespace detail;

// The last compression of a node before its flags decide whether it is a chaining value or the root.
struct Hasher::Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  // Compression overwrites its chaining value, so it runs on a copy and the node itself stays
  // reusable.
  void chaining_value(std::uint32_t out[8]) const {
    std::memcpy(out, cv, sizeof cv);
    active_impl().compress_in_place(out, block, block_len, counter, flags);
  }

  // Repeats the node's compression with the root flag, using the output block index as counter in
  // place of the stored one. Any offset can thus be reached directly: seek = 100 starts at block
  // 1, skips 36 bytes and takes at most 28 from it before moving on to block 2.
  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const {
    const Impl& impl = active_impl();
    std::uint64_t block_counter = seek / 64;
    std::size_t skip = static_cast<std::size_t>(seek % 64);
    std::size_t pos = 0;
    std::uint8_t wide[64];
    while (pos < out.size()) {
      impl.compress_xof(cv, block, block_len, block_counter, flags | kRoot, wide);
      std::size_t take = std::min<std::size_t>(64 - skip, out.size() - pos);
      std::memcpy(out.data() + pos, wide + skip, take);
      pos += take;
      skip = 0;
      ++block_counter;
    }
  }

  // A parent starts from the key words, not from a child's value; the children fill the block,
  // left one first, so swapping them changes the hash.
  static Output parent(const std::uint32_t key[8], std::uint8_t flags, const std::uint32_t left[8],
                       const std::uint32_t right[8]) {
    Output o;
    std::memcpy(o.cv, key, sizeof o.cv);
    for (int i = 0; i < 8; ++i) {
      store32(o.block + 4 * i, left[i]);
      store32(o.block + 32 + 4 * i, right[i]);
    }
    o.block_len = 64;
    o.counter = 0;
    o.flags = flags | kParent;
    return o;
  }
};

Hasher::Hasher() : Hasher(kIv, 0, 0) {}

Hasher::Hasher(const std::uint32_t key[8], std::uint8_t flags, std::uint64_t start_chunk)
    : flags_(flags), base_chunk_(start_chunk) {
  std::memcpy(key_, key, sizeof key_);
  reset();
}

Hasher Hasher::new_keyed(const Key& key) {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return Hasher(words, kKeyedHash, 0);
}

// Works in two stages: the context is hashed under its own flag, and that 32-byte digest becomes
// the key of the returned hasher, which absorbs the key material.
Hasher Hasher::new_derive_key(std::string_view context) {
  Hasher context_hasher(kIv, kDeriveKeyContext, 0);
  context_hasher.update({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
  Digest context_key = context_hasher.finalize();
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(context_key.data() + 4 * i);
  return Hasher(words, kDeriveKeyMaterial, 0);
}

// The key, flags and base chunk survive, so a keyed or offset hasher restarts in the same mode.
// Old stack entries need no clearing because stack_len_ bounds what is read.
void Hasher::reset() {
  stack_len_ = 0;
  start_chunk(base_chunk_);
}

void Hasher::start_chunk(std::uint64_t counter) {
  chunk_counter_ = counter;
  std::memcpy(cv_, key_, sizeof cv_);
  buf_len_ = 0;
  blocks_compressed_ = 0;
}

// The caller must not pass more than the open chunk can still take. The latest block always stays
// in buf_, even when full, since it may need the chunk-end flag: 128 bytes into an empty chunk
// compress one block and keep 64 bytes, 130 bytes compress two and keep 2.
void Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  const Impl& impl = active_impl();
  while (len > 0) {
    if (buf_len_ == 64) {
      impl.compress_in_place(cv_, buf_, 64, chunk_counter_, flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
      ++blocks_compressed_;
      buf_len_ = 0;
    }
    if (buf_len_ == 0) {
      // Blocks that are surely not the chunk's last go straight from the input.
      while (len > 64) {
        impl.compress_in_place(cv_, data, 64, chunk_counter_, flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
        ++blocks_compressed_;
        data += 64;
        len -= 64;
      }
    }
    std::size_t take = std::min<std::size_t>(64 - buf_len_, len);
    std::memcpy(buf_ + buf_len_, data, take);
    buf_len_ = static_cast<std::uint8_t>(buf_len_ + take);
    data += take;
    len -= take;
  }
}

Hasher::Output Hasher::chunk_output() const {
  Output o;
  std::memcpy(o.cv, cv_, sizeof o.cv);
  // A short block is padded with zeros, and block_len records its real length. For empty input
  // this is a zero-length block carrying both the start and end flags.
  std::memset(o.block, 0, sizeof o.block);
  std::memcpy(o.block, buf_, buf_len_);
  o.block_len = buf_len_;
  o.counter = chunk_counter_;
  o.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  return o;
}

// Adds a finished subtree of the given number of chunks and moves the chunk counter past it. After
// merging, the stack holds one entry for each set bit in the number of chunks done.
void Hasher::push_cv(const std::uint32_t cv[8], std::uint64_t chunks) {
  std::memcpy(stack_[stack_len_], cv, 32);
  ++stack_len_;
  chunk_counter_ += chunks;
  // Merging is safe as soon as a subtree is complete: more input follows every pushed value, so none
  // of these parents can be the root.
  const auto done = static_cast<unsigned>(std::popcount(chunk_counter_ - base_chunk_));
  // With 3 chunks done the stack holds a pair and a single; the fourth makes three entries, but 4
  // has one set bit, so two merges leave one value.
  while (stack_len_ > done) {
    Output p = Output::parent(key_, flags_, stack_[stack_len_ - 2], stack_[stack_len_ - 1]);
    p.chaining_value(stack_[stack_len_ - 2]);
    --stack_len_;
  }
}

Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t len = input.size();
  while (len > 0) {
    // A full chunk is closed only inside this loop, where more input is known to follow.
    if (chunk_len() == kChunkLen) {
      std::uint32_t cv[8];
      chunk_output().chaining_value(cv);
      push_cv(cv, 1);
      start_chunk(chunk_counter_);
    }
    // Fills a chunk already begun, or buffers a final stretch of at most one chunk.
    if (chunk_len() > 0 || len <= kChunkLen) {
      std::size_t take = std::min(kChunkLen - chunk_len(), len);
      chunk_update(p, take);
      p += take;
      len -= take;
      continue;
    }
    // At a chunk boundary with more than a chunk ahead: hash the largest whole, aligned subtree that
    // still leaves input behind it (the last chunk must wait: it may turn out to be the root).
    const std::uint64_t done = chunk_counter_ - base_chunk_;
    // With 4 chunks done and exactly 10 ahead, 16 and above reach the end of the input, 8 does not
    // divide 4, and 4 is chosen. Alignment counts from base_chunk_, so the batch is a complete
    // subtree of this hasher's tree.
    std::size_t n = kMaxBatchChunks;
    while (n > 1 && (n * kChunkLen >= len || done % n != 0)) n /= 2;
    // The chunk stays open here; since input remains, the next pass closes and pushes it.
    if (n == 1) {
      chunk_update(p, kChunkLen);
      p += kChunkLen;
      len -= kChunkLen;
      continue;
    }
    std::uint8_t out[32];
    // n is a power of two, so its trailing zero count is log2(n) and the merges end in a single
    // value: n = 8 needs 3 levels.
    hash_full_chunks(active_impl(), p, n, chunk_counter_, key_, flags_,
                     static_cast<unsigned>(std::countr_zero(n)), out);
    std::uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = load32(out + 4 * i);
    push_cv(cv, n);
    start_chunk(chunk_counter_);
    p += n * kChunkLen;
    len -= n * kChunkLen;
  }
  return *this;
}

// Folds from the newest entry to the oldest, each stacked value being the left child. It works on
// copies, so more input can be added afterwards. The last node is returned uncompressed, because
// the caller decides whether it is the root.
Hasher::Output Hasher::final_output() const {
  Output o = chunk_output();
  for (std::size_t i = stack_len_; i-- > 0;) {
    std::uint32_t right[8];
    o.chaining_value(right);
    o = Output::parent(key_, flags_, stack_[i], right);
  }
  return o;
}

Digest Hasher::finalize() const {
  Digest d;
  final_output().root_bytes(d, 0);
  return d;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  final_output().root_bytes(out, seek);
}

// Declared in blake3.h; a friend of Hasher because it needs a hasher whose chunk counters start at
// start_chunk and its non-root output.
Digest subtree_chaining_value(std::span<const std::uint8_t> input, std::uint64_t start_chunk, bool is_root) {
  KESTRUNE_ASSERT(is_root || !input.empty(), "only a root may be empty");
  Hasher h(kIv, 0, start_chunk);
  Hasher::Output o;
  const std::size_t len = input.size();
  const std::size_t chunks = (len + kChunkLen - 1) / kChunkLen;
  // A single chunk is excluded, as it has no pair of children to stop at.
  if (len % kChunkLen == 0 && chunks >= 2 && chunks <= kMaxBatchChunks && std::has_single_bit(chunks)) {
    // A whole power-of-two run of chunks: merge all side by side down to the top pair.
    std::uint8_t pair[64];
    // Stops one level early: 8 chunks take 2 levels, 8 to 4 to 2. The top pair must remain
    // unmerged because its compression may need the root flag.
    hash_full_chunks(active_impl(), input.data(), chunks, start_chunk, kIv, 0,
                     static_cast<unsigned>(std::countr_zero(chunks)) - 1, pair);
    std::uint32_t left[8], right[8];
    for (int i = 0; i < 8; ++i) {
      left[i] = load32(pair + 4 * i);
      right[i] = load32(pair + 32 + 4 * i);
    }
    o = Hasher::Output::parent(kIv, 0, left, right);
  } else {
    h.update(input);
    o = h.final_output();
  }
  Digest d;
  if (is_root) {
    o.root_bytes(d, 0);
  } else {
    std::uint32_t cv[8];
    o.chaining_value(cv);
    for (int i = 0; i < 8; ++i) store32(d.data() + 4 * i, cv[i]);
  }
  return d;
}

}  // namespace platform::blake3
