#include "trellane/chunk_range_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace trellane {
namespace {

using V = std::vector<std::uint64_t>;
V vec(RangesView r) { return {r.begin(), r.end()}; }

TEST(ByteRangesToChunkRanges, RoundsOutwardAndDropsEmptyRanges) {
  struct Case {
    V bytes;
    V chunks;
  } cases[] = {
      {{1000, 1030}, {0, 2}},      {{1024, 2048}, {1, 2}},          {{5, 5}, {}},
      {{3000}, {2}},               {{0, 1, 1023, 1025}, {0, 2}},    {{10, 20, 5000}, {0, 1, 4}},
      {{UINT64_MAX}, {UINT64_MAX / 1024}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vec(byte_ranges_to_chunk_ranges(c.bytes).view()), c.chunks) << c.bytes.size();
  }
}

TEST(ChunkRangeSet, UnionMergesTouchingAndOverlappingRanges) {
  ChunkRangeSet s;
  s.add(10, 20);
  s.add(20, 30);
  EXPECT_EQ(vec(s.view()), (V{10, 30}));
  s.add(0, 5);
  s.add(40, std::nullopt);
  s.add(35, 45);
  EXPECT_EQ(vec(s.view()), (V{0, 5, 10, 30, 35}));
  s.add(3, 3);  // empty
  EXPECT_EQ(vec(s.view()), (V{0, 5, 10, 30, 35}));
  EXPECT_TRUE(s.contains(4));
  EXPECT_FALSE(s.contains(5));
  EXPECT_TRUE(s.contains(UINT64_MAX));
  EXPECT_FALSE(ChunkRangeSet::from_boundaries({3, 3}).has_value());
}

TEST(SplitRanges, CutsAtTheMiddleChunk) {
  struct Case {
    V ranges;
    std::uint64_t start, mid;
    V left, right;
  } cases[] = {
      {{0}, 0, 16, {0}, {0}},               // full stays full on both sides
      {{0, 32}, 0, 32, {0}, {}},            // mid ends the range
      {{0, 40}, 32, 48, {0, 40}, {}},       // the left part may run past its half
      {{16}, 0, 16, {}, {0}},               // mid starts the range: right is full
      {{8, 24}, 0, 16, {8}, {8, 24}},       // mid inside a range: its start stays on the right
      {{2, 3}, 0, 8, {2, 3}, {}},
      {{UINT64_MAX}, 0, 32, {}, {UINT64_MAX}},
  };
  for (const auto& c : cases) {
    auto [l, r] = split_ranges(c.ranges, c.start, c.mid);
    SCOPED_TRACE(testing::Message() << "start " << c.start << " mid " << c.mid);
    EXPECT_EQ(vec(l), c.left);
    EXPECT_EQ(vec(r), c.right);
  }
}

TEST(TruncateRanges, MakesRangesThatReachTheLastChunkOpen) {
  struct Case {
    V ranges;
    std::uint64_t size;
    V want;
  } cases[] = {
      {{0, 5}, 4 * 1024, {0}},        {{2, 3}, 10 * 1024, {2, 3}},    {{20, 30}, 10 * 1024, {20}},
      {{}, 100, {}},                  {{0}, 0, {0}},                  {{3, 9}, 10 * 1024, {3, 9}},
      {{9, 12}, 10 * 1024, {9}},      {{UINT64_MAX}, 48 * 1024, {UINT64_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vec(truncate_ranges(c.ranges, c.size)), c.want) << "size " << c.size;
  }
}

}  // namespace
}  // namespace trellane
