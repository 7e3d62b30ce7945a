/*
 * Tests a run-length coded sequence that maps child numbers to chunk range sets. An entry's set
 * applies to its child and the ones after it until the next entry, and an empty set closes a run.
 * The tests cover walking the selected children, the delta-coded wire form with its malformed
 * inputs, and building a sequence from a sparse map or a dense list. The helpers build a sequence,
 * walk a bounded part of it and encode it.
 */
#include "trellane/child_ranges_seq.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace trellane {
namespace {

using platform::codec::DecodeKind;
using platform::codec::Reader;
using platform::codec::Writer;

// Dereferences the result unchecked, so pass only entries that from_entries accepts.
ChildRangesSeq seq(std::vector<ChildRangesEntry> e) { return *ChildRangesSeq::from_entries(std::move(e)); }

// Collects at most n children. The bound is needed because a sequence whose last entry is not
// empty goes on practically without end.
std::vector<std::pair<std::uint64_t, ChunkRangeSet>> take(const ChildRangesSeq& s, int n) {
  ChildRangesSeqIter it(s);
  std::vector<std::pair<std::uint64_t, ChunkRangeSet>> out;
  while (n-- > 0) {
    auto x = it.next();
    if (!x) break;
    out.emplace_back(x->first, *x->second);
  }
  return out;
}

TEST(ChildRangesSeqIter, YieldsOnlySelectedChildren) {
  const auto r = ChunkRangeSet::range(0, 8);
  const auto all = ChunkRangeSet::all();
  EXPECT_TRUE(take(ChildRangesSeq(), 5).empty());
  // Entry 0 is never closed, so it covers children 0, 1, 2 and 3, and the fourth one taken is
  // number 3.
  auto forever = take(seq({{0, all}}), 4);
  ASSERT_EQ(forever.size(), 4u);
  EXPECT_EQ(forever[3].first, 3u);
  // The empty entry at 1 ends the run: five children are asked for and only child 0 comes back.
  EXPECT_EQ(take(seq({{0, r}, {1, {}}}), 5), (decltype(forever){{0, r}}));
  EXPECT_TRUE(take(seq({{0, {}}, {1, {}}}), 5).empty());
  EXPECT_EQ(take(seq({{0, {}}, {3, r}, {4, {}}}), 5), (decltype(forever){{3, r}}));
  // A far-away entry is reached at once, not by counting up to it.
  EXPECT_EQ(take(seq({{0, {}}, {std::uint64_t{1} << 62, r}, {(std::uint64_t{1} << 62) + 1, {}}}), 5),
            (decltype(forever){{std::uint64_t{1} << 62, r}}));
  // The last child number ends the walk.
  EXPECT_TRUE(take(seq({{UINT64_MAX, all}}), 5).empty());
}

// Child 0's own set does not matter, even when empty. A close at 2 would also select child 1, and
// a missing or non-empty second entry leaves later children selected.
TEST(ChildRangesSeq, IsRootOnlyExactlyForTwoEntriesEndingInAnEmptyChild1) {
  const auto r = ChunkRangeSet::range(0, 8);
  EXPECT_TRUE(seq({{0, r}, {1, {}}}).is_root_only());
  EXPECT_TRUE(seq({{0, {}}, {1, {}}}).is_root_only());
  EXPECT_FALSE(seq({{0, r}}).is_root_only());
  EXPECT_FALSE(seq({{0, r}, {2, {}}}).is_root_only());
  EXPECT_FALSE(seq({{0, r}, {1, r}}).is_root_only());
}

std::vector<std::uint8_t> wire(const ChildRangesSeq& s) {
  Writer w;
  s.encode(w);
  return std::move(w).take();
}

TEST(ChildRangesSeq, WireFormIsDeltaCodedAndReadsBack) {
  ChunkRangeSet r = ChunkRangeSet::range(0, 8);
  // A range without an end has a start boundary only, which makes the boundary count odd.
  r.add(16, std::nullopt);
  const auto s = seq({{0, r}, {5, {}}});
  // Read as: 2 entries; child 0 with 3 boundaries 0, 0+8=8 and 8+8=16, the last left open; then
  // child 0+5=5 with 0 boundaries.
  EXPECT_EQ(wire(s), (std::vector<std::uint8_t>{2, 0, 3, 0, 8, 8, 5, 0}));
  EXPECT_EQ(wire(ChildRangesSeq()), (std::vector<std::uint8_t>{0}));
  auto bytes = wire(s);
  Reader rd(bytes);
  auto back = ChildRangesSeq::decode(rd);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(ChildRangesSeq(s).to_wire()[1], (ChildRangesWireEntry{5, {}}));
}

TEST(ChildRangesSeq, DecodeRejectsMalformedSequences) {
  // Nine 0xff bytes and 0x01 encode 2^64-1, so adding it to child 1, or adding 1 to it as a
  // boundary, overflows. As a count it promises entries that never come, and the expected error is
  // the end of input. A 64-bit varint takes at most ten bytes; the too-long case has eleven.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    DecodeKind kind;
  } cases[] = {
      {"empty input", {}, DecodeKind::UnexpectedEnd},
      {"child delta 0 after the first entry", {2, 0, 0, 0, 0}, DecodeKind::InvalidValue},
      {"child index sum overflows",
       {2, 1, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0},
       DecodeKind::InvalidValue},
      {"boundary sum overflows", {1, 0, 2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 1},
       DecodeKind::InvalidValue},
      {"huge entry count", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, DecodeKind::UnexpectedEnd},
      {"huge boundary count", {1, 0, 0xff, 0xff, 0xff, 0xff, 0x0f}, DecodeKind::UnexpectedEnd},
      {"varint too long", {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, DecodeKind::VarintOverflow},
      {"truncated boundaries", {1, 0, 3, 0, 8}, DecodeKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    Reader rd(c.bytes);
    auto got = ChildRangesSeq::decode(rd);
    // ASSERT rather than EXPECT, because error() below may be read only when decoding failed.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what << ": " << got.error().message();
  }
}

// A zero step between boundaries is accepted, unlike a zero step between children, and the entry
// stays with an empty set.
TEST(ChildRangesSeq, DecodedPairsThatSelectNothingAddNothing) {
  // One entry, four boundaries 5, +0, +3, +0: [5, 5) and [8, 8) are empty.
  std::vector<std::uint8_t> bytes{1, 0, 4, 5, 0, 3, 0};
  Reader rd(bytes);
  auto got = ChildRangesSeq::decode(rd);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->entries()[0].ranges.is_empty());
  // Touching pairs merge: [0, 4) and [4, 6) are [0, 6).
  std::vector<std::uint8_t> touching{1, 0, 4, 0, 4, 0, 2};
  Reader rd2(touching);
  auto merged = ChildRangesSeq::decode(rd2);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->entries()[0].ranges, ChunkRangeSet::range(0, 6));
}

TEST(ChildRangesSeq, FromChildMapAsksForExactlyTheMappedChildren) {
  const auto all = ChunkRangeSet::all();
  const auto r = ChunkRangeSet::range(3, 7);
  using Map = std::map<std::uint64_t, ChunkRangeSet>;
  // Each run is closed by an empty entry at the following child unless that child has a set of its
  // own. In the gap case child 0 closes at 1, child 3 opens a new run, 4 replaces its set directly
  // and 5 closes it. UINT64_MAX has no following child, hence no closing entry.
  struct Case {
    const char* what;
    Map map;
    std::vector<ChildRangesEntry> entries;
  } cases[] = {
      {"empty map", {}, {}},
      {"root whole", {{0, all}}, {{0, all}, {1, {}}}},
      {"child 2 whole", {{2, all}}, {{2, all}, {3, {}}}},
      {"equal neighbours collapse", {{0, all}, {1, all}}, {{0, all}, {2, {}}}},
      {"empty sets are ignored", {{0, {}}, {1, r}, {4, {}}}, {{1, r}, {2, {}}}},
      {"a gap closes and reopens", {{0, all}, {3, all}, {4, r}}, {{0, all}, {1, {}}, {3, all}, {4, r}, {5, {}}}},
      {"far children need no dense list", {{std::uint64_t{1} << 60, r}}, {{std::uint64_t{1} << 60, r}, {(std::uint64_t{1} << 60) + 1, {}}}},
      {"the last child has no closing entry", {{UINT64_MAX, r}}, {{UINT64_MAX, r}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChildRangesSeq::from_child_map(c.map).entries(), c.entries) << c.what;
  }
  // Asked child by child, the sequence selects the map's non-empty entries and nothing else.
  const Map sparse{{1, r}, {2, r}, {5, all}};
  // Ten children are asked for, so a run left open would show up as extra results.
  EXPECT_EQ(take(ChildRangesSeq::from_child_map(sparse), 10),
            (std::vector<std::pair<std::uint64_t, ChunkRangeSet>>{{1, r}, {2, r}, {5, all}}));
}

TEST(ChildRangesSeq, FromDenseRangesCollapsesRunsAndLeavesTheLastOpen) {
  const auto all = ChunkRangeSet::all();
  const auto r = ChunkRangeSet::range(0, 3);
  auto [none, n0] = ChildRangesSeq::from_dense_ranges({});
  EXPECT_TRUE(none.entries().empty());
  EXPECT_EQ(n0, 0u);
  // The position in the list is the child number. The two leading empty sets need no entry, 2 and
  // 3 share one, and the count returned is the list's 7, not the 4 entries.
  const std::vector<ChunkRangeSet> dense{{}, {}, all, all, r, {}, r};
  auto [seq_, count] = ChildRangesSeq::from_dense_ranges(dense);
  EXPECT_EQ(count, dense.size());
  EXPECT_EQ(seq_.entries(), (std::vector<ChildRangesEntry>{{2, all}, {4, r}, {5, {}}, {6, r}}));
  // The last set stays in force after the list.
  EXPECT_EQ(take(seq_, 5).back(), (std::pair<std::uint64_t, ChunkRangeSet>{7, r}));
}

}  // namespace
}  // namespace trellane
