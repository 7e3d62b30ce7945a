#pragma once
// Incremental BLAKE3 with extendable output.
//
// A Hasher takes input in pieces of any size (the result never depends on how input is split) and can
// be finalised any number of times: finalising does not change its state, so more input may follow.
// A Hasher is a plain value (about 2 KiB, no heap), owned by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/blake3/blake3.h"

namespace platform::blake3 {

class Hasher {
 public:
  // A hasher for the plain hash.
  Hasher();
  // A hasher for the keyed hash under `key`.
  static Hasher new_keyed(const Key& key);
  // A hasher for key derivation in the application context `context`.
  static Hasher new_derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> input);

  // The 32-byte output: the first 32 bytes of the extendable output.
  Digest finalize() const;
  // Fills `out` with the extendable output starting at byte `seek` of it. Any length works; the output
  // of a longer request starts with that of a shorter one.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Forgets all input; the mode and key stay.
  void reset();

 private:
  friend Digest subtree_chaining_value(std::span<const std::uint8_t>, std::uint64_t, bool);

  struct Output;

  Hasher(const std::uint32_t key[8], std::uint8_t flags, std::uint64_t start_chunk);

  std::size_t chunk_len() const { return blocks_compressed_ * 64 + buf_len_; }
  void chunk_update(const std::uint8_t* data, std::size_t len);
  void start_chunk(std::uint64_t counter);
  Output chunk_output() const;
  Output final_output() const;
  void push_cv(const std::uint32_t cv[8], std::uint64_t chunks);

  std::uint32_t key_[8];
  std::uint8_t flags_;
  std::uint64_t base_chunk_;      // counter of the first chunk of this (sub)tree
  std::uint64_t chunk_counter_;   // counter of the chunk being filled
  std::uint32_t cv_[8];           // chaining value of the chunk being filled
  std::uint8_t buf_[64];
  std::uint8_t buf_len_;
  std::uint8_t blocks_compressed_;
  std::uint8_t stack_len_;
  // Values of complete subtrees left of the current chunk, largest first; one per set bit of the
  // number of chunks done (at most 54 for 2^64 bytes), plus the one pushed before merging.
  std::uint32_t stack_[55][8];
};

}  // namespace platform::blake3
