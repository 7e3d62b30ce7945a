#pragma once
// The pre-order walk over the part of a blob's tree that a chunk range set reaches: parents before
// their children, left before right, and only subtrees the ranges touch. The decoders walk the
// chunk-level tree (group log 0, min_level 4: a group the ranges cover whole is one leaf of up to
// 16 KiB); the range encoder walks the group-level tree (group log 4, min_level 0). Sender and
// receiver must see the same items, so the ranges are truncated to the size first (truncate_ranges).
//
// The walk keeps its own copy of the ranges; item ranges are views into it, valid while the walk
// lives. Movable, not copyable.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "trellane/chunk_range_set.h"
#include "trellane/tree_chunk.h"
#include "trellane/tree_geometry.h"

namespace trellane {

class PreOrderChunkIter {
 public:
  PreOrderChunkIter(std::uint64_t size, unsigned group_log, unsigned min_level, const ChunkRangeSet& ranges);
  PreOrderChunkIter(PreOrderChunkIter&&) = default;
  PreOrderChunkIter& operator=(PreOrderChunkIter&&) = default;
  PreOrderChunkIter(const PreOrderChunkIter&) = delete;
  PreOrderChunkIter& operator=(const PreOrderChunkIter&) = delete;

  std::optional<TreeChunk> next();

 private:
  TreeGeometry geo_;
  TreeNode root_;
  unsigned min_level_;
  std::vector<std::uint64_t> ranges_;  // the heap buffer stays put when the walk moves
  std::vector<std::pair<TreeNode, RangesView>> stack_;
  TreeChunk pending_[2];
  int pending_len_ = 0;
};

// The decoders' walk: the chunk-level tree with min_level 4.
inline PreOrderChunkIter pre_order_chunk_iter_new(std::uint64_t size, unsigned min_level,
                                                  const ChunkRangeSet& ranges) {
  return PreOrderChunkIter(size, 0, min_level, ranges);
}

}  // namespace trellane
