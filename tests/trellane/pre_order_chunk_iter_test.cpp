/*
 * Compares the post-order and pre-order walks over a blob's hash tree with item lists written as
 * short text. Each helper runs an iterator to its end and turns every item into a string, so one
 * comparison covers order, node numbers, leaf sizes, visited halves and the root mark. Nodes in
 * these walks are numbered by chunk, while the geometry test counts units of one group.
 */
#include "trellane/pre_order_chunk_iter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trellane/post_order_chunk_iter.h"

namespace trellane {
namespace {

// Items as short text: "P15" for a parent (with "l"/"r" for the visited halves in pre-order walks),
// "L0:16384" for a leaf, "*" marking the root.
std::string text(const TreeChunk& c, bool halves) {
  std::string s;
  if (c.is_parent()) {
    s = "P" + std::to_string(c.node.value);
    if (halves) s += std::string(c.left ? "l" : "") + (c.right ? "r" : "");
  } else {
    s = "L" + std::to_string(c.start_chunk) + ":" + std::to_string(c.size);
  }
  return c.is_root ? s + "*" : s;
}

std::vector<std::string> post_order(std::uint64_t size) {
  std::vector<std::string> out;
  PostOrderChunkIter it(size, kGroupLog);
  while (auto c = it.next()) out.push_back(text(*c, false));
  return out;
}

// Truncates the ranges to the blob before the walk, as a set that reaches the last chunk has to be
// open. `g` sets the leaf unit as a power of two of chunks, so 4 gives leaves of 16 chunks.
std::vector<std::string> pre_order(std::uint64_t size, unsigned g, unsigned min_level, ChunkRangeSet ranges) {
  std::vector<std::string> out;
  const RangesView t = truncate_ranges(ranges.view(), size);
  PreOrderChunkIter it(size, g, min_level, ChunkRangeSet::from_view(t));
  while (auto c = it.next()) out.push_back(text(*c, true));
  return out;
}

using S = std::vector<std::string>;

TEST(TreeGeometry, UnitsFilledSizeAndRoot) {
  struct Case {
    std::uint64_t size;
    // In these rows `filled` equals `units` when that is odd and is one less when it is even: 8
    // units have nodes 0 to 6.
    std::uint64_t units, filled, root;
  } cases[] = {
      {0, 1, 1, 0}, {16384, 1, 1, 0}, {16385, 2, 1, 0}, {40000, 3, 3, 1}, {5 * 16384, 5, 5, 3}, {8 * 16384, 8, 7, 3},
  };
  for (const auto& c : cases) {
    TreeGeometry g{c.size, kGroupLog};
    EXPECT_EQ(g.units(), c.units) << c.size;
    EXPECT_EQ(g.filled_size(), c.filled) << c.size;
    EXPECT_EQ(g.root().value, c.root) << c.size;
  }
  // Node 5 lies outside the 5 filled nodes, so the search steps down to its left child, node 4.
  EXPECT_EQ((TreeGeometry{5 * 16384, kGroupLog}.right_descendant(TreeNode{5}).value), 4u);
  // The level is the number of trailing one bits: 15 is 1111 in binary, level 4, while 46 ends in
  // 0 and is a leaf.
  EXPECT_EQ(TreeNode{15}.debug_alternate(), "TreeNode::Branch(15, level=4)");
  EXPECT_EQ(TreeNode{46}.debug_alternate(), "TreeNode::Leaf(46)");
  EXPECT_EQ(TreeNode{3}.parent().value, 7u);
  EXPECT_EQ(TreeNode{2}.parent().value, 1u);
}

TEST(PostOrderChunkIter, WalksLeavesBeforeTheirParents) {
  struct Case {
    std::uint64_t size;
    S items;
  } cases[] = {
      {0, {"L0:0*"}},
      {16384, {"L0:16384*"}},
      {16385, {"L0:16384", "L16:1", "P15*"}},
      {40000, {"L0:16384", "L16:16384", "P15", "L32:7232", "P31*"}},
      {5 * 16384 - 100,
       {"L0:16384", "L16:16384", "P15", "L32:16384", "L48:16384", "P47", "P31", "L64:16284", "P63*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(post_order(c.size), c.items) << c.size;
}

TEST(PreOrderChunkIter, DecoderAndEncoderWalksOfTheWorkedExamples) {
  const auto all = ChunkRangeSet::all();
  // 20 chunks, everything: both walks.
  EXPECT_EQ(pre_order(20480, 0, 4, all), (S{"P15lr*", "L0:16384", "L16:4096"}));
  EXPECT_EQ(pre_order(20480, 4, 0, all), (S{"P15lr*", "L0:16384", "L16:4096"}));
  EXPECT_EQ(pre_order(0, 0, 4, all), (S{"L0:0*"}));
  const std::uint64_t size48 = 48 * 1024;
  EXPECT_EQ(pre_order(size48, 0, 4, ChunkRangeSet::range(0, 32)), (S{"P31l*", "P15lr", "L0:16384", "L16:16384"}));
  EXPECT_EQ(pre_order(size48, 0, 4, ChunkRangeSet::range(0, 40)),
            (S{"P31lr*", "P15lr", "L0:16384", "L16:16384", "P39l", "L32:8192"}));
  // A range that starts past the end still leads to the last chunk: the walk takes the right half
  // at each parent down to chunk 47.
  EXPECT_EQ(pre_order(size48, 0, 4, ChunkRangeSet::from(UINT64_MAX)),
            (S{"P31r*", "P39r", "P43r", "P45r", "P46r", "L47:1024"}));
  // The encoder's group-level walk hands a partly requested group over as one leaf.
  EXPECT_EQ(pre_order(size48, 4, 0, ChunkRangeSet::range(0, 40)), (S{"P31lr*", "P15lr", "L0:16384", "L16:16384", "L32:16384"}));
}

}  // namespace
}  // namespace trellane
