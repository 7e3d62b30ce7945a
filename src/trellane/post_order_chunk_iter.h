#pragma once
// The post-order walk over every node of a blob's tree (left subtree, right subtree, node), as the
// outboard is computed: each unit's leaf comes before the parent that joins it, left before right,
// and the root's items come last. Items carry no ranges; parents have left and right both set.
// A plain value; no allocation.

#include <cstdint>
#include <optional>

#include "trellane/tree_chunk.h"
#include "trellane/tree_geometry.h"

namespace trellane {

class PostOrderChunkIter {
 public:
  PostOrderChunkIter(std::uint64_t size, unsigned group_log);

  std::optional<TreeChunk> next();

 private:
  enum class State { Descend, CameFromLeft, CameFromRight, Done };
  std::optional<TreeNode> next_node();
  TreeNode report(TreeNode b);

  TreeGeometry geo_;
  std::uint64_t filled_;
  TreeNode root_;
  TreeNode cursor_;
  State state_ = State::Descend;
  TreeChunk pending_[2];
  int pending_len_ = 0;
};

}  // namespace trellane
