#pragma once
// The shape of a blob's tree for a blob size and a group log g (units of 2^g chunks; the stored
// outboards use g = 4, 16 KiB groups): the unit count U = max(ceil(size / unit), 1), the filled size
// F = 2 ceil(U / 2) - 1 (nodes 0 .. F - 1 exist) and the root next_power_of_two(ceil(U / 2)) - 1.

#include <cstdint>

#include "trellane/tree_node.h"

namespace trellane {

inline constexpr unsigned kGroupLog = 4;
inline constexpr std::uint64_t kGroupSize = 1024 << kGroupLog;

struct TreeGeometry {
  std::uint64_t size = 0;
  unsigned group_log = kGroupLog;

  std::uint64_t unit_bytes() const { return std::uint64_t{1024} << group_log; }
  std::uint64_t units() const;
  std::uint64_t filled_size() const;
  TreeNode root() const;
  bool exists(TreeNode n) const { return n.value < filled_size(); }
  // The node that stands for the right child c of a node: c, or while it lies beyond the data the
  // highest existing node on its left edge.
  TreeNode right_descendant(TreeNode c) const;
  // Byte offsets of a node's start, middle and end (end cut to the size).
  std::uint64_t start_byte(TreeNode n) const { return n.start_unit() * unit_bytes(); }
  std::uint64_t mid_byte(TreeNode n) const { return n.mid_unit() * unit_bytes(); }
  std::uint64_t end_byte(TreeNode n) const;
};

}  // namespace trellane
