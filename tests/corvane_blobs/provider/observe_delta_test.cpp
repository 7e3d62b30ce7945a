/*
 * Checks the updates sent to an observer of a blob: what changed between two states, when a change
 * is worth sending, and its bytes. `observe_delta` compares two states, `ObserveDeltas` remembers
 * the last one between calls, and `observe_update_bytes` writes the result.
 */
#include "corvane_blobs/provider/observe_delta.h"

#include <gtest/gtest.h>

namespace corvane_blobs::provider {
namespace {

using trellane::ChunkRangeSet;

// Boundaries alternate between start and end, so {0, 16} is chunks 0 to 15. An odd count leaves
// the last range open: {16} is everything from chunk 16 on.
ChunkRangeSet set(std::vector<std::uint64_t> boundaries) { return *ChunkRangeSet::from_boundaries(std::move(boundaries)); }

TEST(ObserveDelta, DifferenceAndSizeByTheShapesOfBothStates) {
  struct Case {
    const char* name;
    // The delta holds the chunks that are in exactly one of the two states, so lost chunks show up
    // too: {0, 4} against {2} gives {0, 2, 4}. Its size comes from the state that reaches further;
    // on a tie, two open sets give the newer size and two closed ones the older.
    ObserveUpdate sent, now, delta;
  } cases[] = {
      {"growth of a closed set", {set({0, 16}), 32768}, {set({0, 32}), 32768}, {set({16, 32}), 32768}},
      {"nothing known, twice", {set({}), 0}, {set({}), 0}, {set({}), 0}},
      {"same known size, no chunks", {set({}), 5000}, {set({}), 5000}, {set({}), 5000}},
      {"closed to open", {set({0, 4}), 0}, {set({2}), 100000}, {set({0, 2, 4}), 100000}},
      {"open to open", {set({0}), 10}, {set({0}), 20}, {set({}), 20}},
      {"open to closed", {set({8}), 9000}, {set({8, 9}), 0}, {set({9}), 9000}},
      {"closed, the last state reached further", {set({0, 32}), 1}, {set({0, 16}), 2}, {set({16, 32}), 1}},
      {"closed, same end", {set({0, 8}), 7}, {set({4, 8}), 3}, {set({0, 4}), 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObserveUpdate d = observe_delta(c.sent, c.now);
    EXPECT_EQ(d.ranges.debug(), c.delta.ranges.debug());
    EXPECT_EQ(d.size, c.delta.size);
  }
  // States as the store gives them: a complete blob's ranges become the set of all chunks.
  const ObserveUpdate half = ObserveUpdate::of(api::blobs::Bitfield(set({0, 16}), 32768));
  // Being complete, this state has no end, so the difference is open as well: {16}, not {16, 32}.
  const ObserveUpdate whole = ObserveUpdate::of(api::blobs::Bitfield(set({0, 32}), 32768));
  EXPECT_EQ(observe_delta(half, whole), (ObserveUpdate{set({16}), 32768}));
}

TEST(ObserveDelta, FirstStateGoesOutWholeAndEmptyDifferencesAreHeldBack) {
  // Each call compares with the state of the call before, so the order of these lines matters. An
  // unchanged state is held back only if its size is 0.
  ObserveDeltas deltas;
  const ObserveUpdate nothing{set({}), 0};
  EXPECT_EQ(deltas.next(nothing), nothing);  // sent even though empty
  EXPECT_EQ(deltas.next(nothing), std::nullopt);
  EXPECT_EQ(deltas.next({set({0, 16}), 32768}), (ObserveUpdate{set({0, 16}), 32768}));
  EXPECT_EQ(deltas.next({set({0, 16}), 32768}), (ObserveUpdate{set({}), 32768}));  // known size again
  EXPECT_EQ(deltas.next({set({0, 32}), 32768}), (ObserveUpdate{set({16, 32}), 32768}));
}

TEST(ObserveDelta, UpdateBytesCarryALengthAndAbsoluteBoundaries) {
  using B = std::vector<std::uint8_t>;
  // The length 6 covers 3 bytes of size, 1 of count and 2 boundaries. In the last case the
  // boundary 200 needs two bytes.
  EXPECT_EQ(observe_update_bytes({set({16, 32}), 32768}), (B{0x06, 0x80, 0x80, 0x02, 0x02, 0x10, 0x20}));
  EXPECT_EQ(observe_update_bytes({set({}), 0}), (B{0x02, 0x00, 0x00}));
  EXPECT_EQ(observe_update_bytes({set({200}), 5}), (B{0x04, 0x05, 0x01, 0xc8, 0x01}));
}

}  // namespace
}  // namespace corvane_blobs::provider
