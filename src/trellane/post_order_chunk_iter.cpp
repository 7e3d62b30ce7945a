/*
 * Walks a blob's tree bottom-up without a stack of ancestors: the place is held in cursor_ and
 * state_ alone. next drains pending_ first, then asks next_node for a node, and report works out
 * where the following step resumes. A level 0 node yields one leaf, or two leaves and their
 * parent; a higher node yields one parent.
 */
#include "trellane/post_order_chunk_iter.h"

#include <algorithm>

namespace trellane {

PostOrderChunkIter::PostOrderChunkIter(std::uint64_t size, unsigned group_log)
    : geo_{size, group_log}, filled_(geo_.filled_size()), root_(geo_.root()), cursor_(root_) {}

TreeNode PostOrderChunkIter::report(TreeNode b) {
  TreeNode p = b;
  while (p.level() < root_.level()) {
    p = p.parent();
    // Ancestors numbered filled_ or above do not exist and are skipped: with 5 units (filled_ 5,
    // root 3), node 4 passes over 5 and resumes at 3.
    if (p.value < filled_) {
      cursor_ = p;
      state_ = b < p ? State::CameFromLeft : State::CameFromRight;
      return b;
    }
  }
  state_ = State::Done;
  return b;
}

std::optional<TreeNode> PostOrderChunkIter::next_node() {
  auto descend = [](TreeNode n) {
    while (n.level() > 0) n = n.left_child();
    return n;
  };
  switch (state_) {
    case State::Descend: return report(descend(cursor_));
    case State::CameFromLeft: return report(descend(geo_.right_descendant(cursor_.right_child())));
    case State::CameFromRight: return report(cursor_);
    case State::Done: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TreeChunk> PostOrderChunkIter::next() {
  if (pending_len_ > 0) return pending_[--pending_len_];
  auto n = next_node();
  if (!n) return std::nullopt;
  const unsigned g = geo_.group_log;
  const bool is_root = *n == root_;
  if (n->level() >= 1) return TreeChunk::parent(n->to_chunk_level(g), is_root, true, true);
  const std::uint64_t start = geo_.start_byte(*n), mid = geo_.mid_byte(*n);
  if (mid < geo_.size) {
    const std::uint64_t end = geo_.end_byte(*n);
    pending_[0] = TreeChunk::parent(n->to_chunk_level(g), is_root, true, true);
    // pending_ is drained from the top, so the right leaf goes out before the parent in slot 0.
    pending_[1] = TreeChunk::leaf((n->value + 1) << g, end - mid, false);
    pending_len_ = 2;
    return TreeChunk::leaf(n->value << g, mid - start, false);
  }
  return TreeChunk::leaf(n->value << g, std::min(geo_.size, mid) - start, is_root);
}

}  // namespace trellane
