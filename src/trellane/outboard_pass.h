#pragma once
// One pass over a blob's bytes that yields its root hash and the records of its outboard
// (docs/formats/outboard.md), fed in pieces as the bytes arrive: from memory all at once, or from a
// file one reader refill at a time. Sans-I/O: the caller reads the bytes and writes the records where
// it keeps the outboard (a buffer, a file). Whole chunk groups of a piece are hashed side by side.
//
// Records come in the order the tree's parents complete (post-order), each with its final position,
// so the writer needs no second pass: at the end every byte of the outboard has been written once.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trellane/hashing.h"
#include "trellane/post_order_chunk_iter.h"
#include "trellane/tree_chunk.h"

namespace trellane {

// One parent's record: the left and right child values, 64 bytes at `position` in the outboard.
struct OutboardRecord {
  std::uint64_t position = 0;
  std::array<std::uint8_t, 64> pair{};
};

class OutboardPass {
 public:
  explicit OutboardPass(std::uint64_t size);

  std::uint64_t size() const noexcept { return size_; }
  // Bytes fed so far; the next piece starts there.
  std::uint64_t offset() const noexcept { return offset_; }

  // Takes the next bytes of the blob and appends the records of the parents they complete to
  // `records`. Precondition: `piece` starts at offset() and ends at a chunk-group boundary or at the
  // end of the blob, and is not empty unless the blob is (the empty blob takes one empty piece).
  void feed(std::span<const std::uint8_t> piece, std::vector<OutboardRecord>& records);

  // The same step for bytes hashed elsewhere (several pieces side by side on other threads): the next
  // `bytes` bytes of the blob, given as the chaining values of their chunk groups (values[i] of the
  // group at offset() + i x kGroupSize, a short last group's included). Precondition: as for feed(),
  // the blob is larger than one group (its single group would be the root), and values.size() is the
  // number of groups the bytes span.
  void feed_values(std::uint64_t bytes, std::span<const Hash> values, std::vector<OutboardRecord>& records);

  // The root hash, once every byte has been fed (precondition).
  Hash finish() const;

 private:
  // Walks the tree up to `end`, taking each leaf's value from `leaf(item, index of its group in the
  // piece)`, and appends the records of the parents that complete.
  template <typename LeafValue>
  void walk(std::uint64_t start, std::uint64_t end, std::vector<OutboardRecord>& records, LeafValue&& leaf);

  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  PostOrderChunkIter walk_;
  std::optional<TreeChunk> waiting_;  // a leaf past the bytes fed so far
  Hash stack_[66];
  std::size_t depth_ = 0;
  std::vector<Hash> values_;  // chaining values of the whole groups of the current piece
  bool done_ = false;
};

}  // namespace trellane
