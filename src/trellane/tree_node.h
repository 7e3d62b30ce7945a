#pragma once
// Nodes of the verified-streaming tree, numbered in order over units (chunks, or groups of 2^g
// chunks): even numbers are level 0, and the level of n is its number of trailing 1 bits. Node n of
// level L covers units [n + 1 - 2^L, n + 1 + 2^L); its middle unit n + 1 starts its right half.

#include <bit>
#include <compare>
#include <cstdint>
#include <string>

namespace trellane {

struct TreeNode {
  std::uint64_t value = 0;

  constexpr unsigned level() const { return static_cast<unsigned>(std::countr_one(value)); }
  constexpr bool is_leaf() const { return (value & 1) == 0; }
  // First unit covered, middle unit (start of the right half), end unit (exclusive).
  constexpr std::uint64_t start_unit() const { return value + 1 - (std::uint64_t{1} << level()); }
  constexpr std::uint64_t mid_unit() const { return value + 1; }
  constexpr std::uint64_t end_unit() const { return value + 1 + (std::uint64_t{1} << level()); }
  // Children of a node of level >= 1.
  constexpr TreeNode left_child() const { return {value - (std::uint64_t{1} << (level() - 1))}; }
  constexpr TreeNode right_child() const { return {value + (std::uint64_t{1} << (level() - 1))}; }
  constexpr TreeNode parent() const {
    const unsigned l = level();
    const std::uint64_t span = std::uint64_t{1} << l;
    return ((value >> (l + 1)) & 1) == 0 ? TreeNode{value + span} : TreeNode{value - span};
  }
  // The node's number in the chunk-level tree when this is a node of groups of 2^g chunks.
  constexpr TreeNode to_chunk_level(unsigned g) const { return {((value + 1) << g) - 1}; }

  friend constexpr auto operator<=>(TreeNode, TreeNode) = default;

  // "TreeNode(" n ")"; alternate form "TreeNode::Leaf(" n ")" or "TreeNode::Branch(" n ", level=" L ")".
  std::string debug() const { return "TreeNode(" + std::to_string(value) + ")"; }
  std::string debug_alternate() const {
    if (is_leaf()) return "TreeNode::Leaf(" + std::to_string(value) + ")";
    return "TreeNode::Branch(" + std::to_string(value) + ", level=" + std::to_string(level()) + ")";
  }
};

}  // namespace trellane
