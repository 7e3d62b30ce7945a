#pragma once
// One item of a tree walk: a parent node or a leaf (a run of bytes of at most one unit).

#include <cstdint>

#include "trellane/chunk_range_set.h"
#include "trellane/tree_node.h"

namespace trellane {

struct TreeChunk {
  enum class Kind { Parent, Leaf };
  Kind kind = Kind::Leaf;
  // Parent: the chunk-level node; left/right say which halves the walk visits.
  TreeNode node{};
  bool left = false;
  bool right = false;
  // Leaf: first chunk and byte length.
  std::uint64_t start_chunk = 0;
  std::uint64_t size = 0;
  bool is_root = false;
  // The ranges that reached this item (pre-order walks only; a view into the walk's own copy).
  RangesView ranges{};

  bool is_parent() const { return kind == Kind::Parent; }
  bool is_leaf() const { return kind == Kind::Leaf; }
  static TreeChunk parent(TreeNode n, bool is_root, bool left, bool right, RangesView r = {}) {
    TreeChunk c;
    c.kind = Kind::Parent;
    c.node = n;
    c.is_root = is_root;
    c.left = left;
    c.right = right;
    c.ranges = r;
    return c;
  }
  static TreeChunk leaf(std::uint64_t start_chunk, std::uint64_t size, bool is_root, RangesView r = {}) {
    TreeChunk c;
    c.start_chunk = start_chunk;
    c.size = size;
    c.is_root = is_root;
    c.ranges = r;
    return c;
  }
};

}  // namespace trellane
