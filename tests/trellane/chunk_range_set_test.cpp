#include "trellane/chunk_range_set.h"

#include <gtest/gtest.h>

#include <random>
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

// A set as membership of chunks [0, kModel), with chunk kModel - 1 standing for every chunk after it:
// random boundaries stay below it, so an open set is exactly one whose last model chunk is in it.
constexpr std::uint64_t kModel = 40;
using Model = std::vector<bool>;

Model model_of(const ChunkRangeSet& s) {
  Model m(kModel);
  for (std::uint64_t c = 0; c < kModel; ++c) m[c] = s.contains(c);
  return m;
}

ChunkRangeSet random_set(std::mt19937_64& rng) {
  V b;
  for (std::uint64_t c = 0; c + 1 < kModel; ++c) {
    if (rng() % 6 == 0) b.push_back(c);
  }
  return *ChunkRangeSet::from_boundaries(b);
}

TEST(ChunkRangeSet, UnionDifferenceAndInclusionAgreeWithAChunkModel) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const ChunkRangeSet a = random_set(rng), b = random_set(rng);
    const Model ma = model_of(a), mb = model_of(b);
    Model uni(kModel), diff(kModel);
    bool subset = true;
    for (std::uint64_t c = 0; c < kModel; ++c) {
      uni[c] = ma[c] || mb[c];
      diff[c] = ma[c] && !mb[c];
      if (ma[c] && !mb[c]) subset = false;
    }
    SCOPED_TRACE(a.debug() + " and " + b.debug());
    const ChunkRangeSet u = a.union_with(b), d = a.difference(b);
    EXPECT_EQ(model_of(u), uni);
    EXPECT_EQ(model_of(d), diff);
    EXPECT_EQ(a.is_subset_of(b), subset);
    // Results are normal boundary lists: the same as what add() builds, open exactly as the model.
    ChunkRangeSet added = a;
    added.add(b);
    EXPECT_EQ(u, added);
    EXPECT_EQ(d.boundaries().size() % 2 == 1, diff[kModel - 1]);
  }
}

TEST(ChunkRangeSet, OpenEndsInTheSetAlgebra) {
  const auto from5 = ChunkRangeSet::from(5), from3 = ChunkRangeSet::from(3);
  const auto r0_5 = ChunkRangeSet::range(0, 5), r0_10 = ChunkRangeSet::range(0, 10);
  EXPECT_EQ(ChunkRangeSet::all().difference(r0_5), from5);
  EXPECT_EQ(from3.difference(r0_10), ChunkRangeSet::from(10));
  EXPECT_EQ(r0_10.difference(from3), ChunkRangeSet::range(0, 3));
  EXPECT_TRUE(from3.difference(from3).is_empty());
  EXPECT_TRUE(from5.is_subset_of(from3));
  EXPECT_FALSE(from3.is_subset_of(from5));
  EXPECT_FALSE(from5.is_subset_of(ChunkRangeSet::range(0, UINT64_MAX)));
  EXPECT_TRUE(ChunkRangeSet().is_subset_of(ChunkRangeSet()));
  EXPECT_EQ(r0_5.union_with(from5), ChunkRangeSet::all());
  EXPECT_EQ(ChunkRangeSet::from(UINT64_MAX).union_with(ChunkRangeSet::range(0, UINT64_MAX)), ChunkRangeSet::all());
}

TEST(ChunkRangeSet, FromRunLengths) {
  struct Case {
    V runs;
    V boundaries;
  } cases[] = {
      {{}, {}},
      {{5}, {5}},
      {{2, 3}, {2, 5}},
      {{0, 1, 0, 1}, {0, 2}},   // an absent run of 0 joins two present runs
      {{0, 1, 0}, {0}},         // and an open tail right after a present run
      {{4, 0, 3, 0}, {}},       // present runs of 0 add nothing
      {{0}, {0}},
      {{1, 2, 3, 4, 5}, {1, 3, 6, 10, 15}},
      {{UINT64_MAX - 1, 1}, {UINT64_MAX - 1, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    auto got = ChunkRangeSet::from_run_lengths(c.runs);
    ASSERT_TRUE(got) << c.runs.size();
    EXPECT_EQ(vec(got->view()), c.boundaries) << got->debug();
  }
  // A running sum past 2^64 - 1 is refused, wherever it happens.
  for (const V& runs : {V{UINT64_MAX, 1}, V{1, UINT64_MAX}, V{UINT64_MAX, 0, 1, 0}}) {
    auto got = ChunkRangeSet::from_run_lengths(runs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), platform::codec::DecodeKind::InvalidValue);
  }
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
