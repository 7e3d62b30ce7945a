/*
 * Walks from the root down with an explicit stack of nodes, each paired with the ranges that fall
 * in it. next pops one node, splits its ranges at the middle and pushes only the halves that keep
 * some. A level 0 node puts its leaves in pending_ instead, which is drained before the stack is
 * touched again.
 */
#include "trellane/pre_order_chunk_iter.h"

namespace trellane {

PreOrderChunkIter::PreOrderChunkIter(std::uint64_t size, unsigned group_log, unsigned min_level,
                                     const ChunkRangeSet& ranges)
    : geo_{size, group_log}, root_(geo_.root()), min_level_(min_level),
      ranges_(ranges.boundaries().begin(), ranges.boundaries().end()) {
  stack_.reserve(64);
  RangesView view = ranges_;
  if (is_full(view)) view = full_ranges();
  stack_.emplace_back(root_, view);
}

std::optional<TreeChunk> PreOrderChunkIter::next() {
  if (pending_len_ > 0) return pending_[--pending_len_];
  if (stack_.empty()) return std::nullopt;
  auto [n, r] = stack_.back();
  stack_.pop_back();
  const unsigned g = geo_.group_log;
  const unsigned level = n.level();
  const bool is_root = n == root_;
  const std::uint64_t start_chunk = n.start_unit() << g, mid_chunk = n.mid_unit() << g;
  const std::uint64_t start_byte = geo_.start_byte(n), mid_byte = geo_.mid_byte(n), end_byte = geo_.end_byte(n);
  // With g = 0 and min_level_ 4, a fully covered level 3 node spans 16 chunks and goes out as one
  // leaf, shorter if the blob ends inside it.
  if (is_full(r) && level + g < min_level_) return TreeChunk::leaf(start_chunk, end_byte - start_byte, is_root, r);
  if (level >= 1) {
    auto [rl, rr] = split_ranges(r, start_chunk, mid_chunk);
    // The right half is pushed first so that the left is popped first.
    if (!rr.empty()) stack_.emplace_back(geo_.right_descendant(n.right_child()), rr);
    if (!rl.empty()) stack_.emplace_back(n.left_child(), rl);
    return TreeChunk::parent(n.to_chunk_level(g), is_root, !rl.empty(), !rr.empty(), r);
  }
  if (mid_byte >= geo_.size) return TreeChunk::leaf(start_chunk, geo_.size - start_byte, is_root, r);
  auto [rl, rr] = split_ranges(r, start_chunk, mid_chunk);
  if (!rr.empty()) pending_[pending_len_++] = TreeChunk::leaf(mid_chunk, end_byte - mid_byte, false, rr);
  // mid_byte lies below the size here, so the left unit is complete.
  if (!rl.empty()) pending_[pending_len_++] = TreeChunk::leaf(start_chunk, geo_.unit_bytes(), false, rl);
  return TreeChunk::parent(n.to_chunk_level(g), is_root, !rl.empty(), !rr.empty(), r);
}

}  // namespace trellane
