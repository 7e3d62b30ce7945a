/*
 * Checks how a blob's size is split into two overlapping or adjoining chunk requests, and how a
 * byte count and a duration become a rate. Expected requests are built by hand and compared whole,
 * so a range asked of a child would also fail the comparison.
 */
#include "core/turbo/stripes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "corvane_blobs/format/hash.h"

namespace core::turbo {
namespace {

using trellane::ChunkRangeSet;

// Only index 0, the blob itself, gets ranges; the children stay empty.
corvane_blobs::protocol::GetRequest of_blob(const corvane_blobs::format::Hash& hash, ChunkRangeSet ranges) {
  return {hash, trellane::ChildRangesSeq::from_child_map({{0, std::move(ranges)}})};
}

TEST(TurboStripes, TheHalvesCoverTheBlobAndAskNothingOfAnyChild) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  const corvane_blobs::format::Hash hash(bytes);
  struct Case {
    std::uint64_t size;
    ChunkRangeSet a;
    std::uint64_t b_from;
  };
  // The split is at size / 2, in chunks of 1024 bytes: half A rounds its end up and half B rounds
  // its start down. For 3000 the middle is byte 1500, giving chunks 0..2 and 1 onwards. A middle
  // on a chunk boundary, as in the last case, gives no overlap.
  const Case cases[] = {
      {0, ChunkRangeSet(), 0},
      {1, ChunkRangeSet(), 0},
      {2, ChunkRangeSet::range(0, 1), 0},
      {1024, ChunkRangeSet::range(0, 1), 0},
      {2047, ChunkRangeSet::range(0, 1), 0},  // half 1023: chunk 0 in both
      {3000, ChunkRangeSet::range(0, 2), 1},  // half 1500: chunk 1 in both
      {(std::uint64_t{1} << 30) + 1, ChunkRangeSet::range(0, 1u << 19), 1u << 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Stripes s = stripe_requests(hash, c.size);
    EXPECT_EQ(s.half_a, of_blob(hash, c.a)) << s.half_a.debug();
    EXPECT_EQ(s.half_b, of_blob(hash, ChunkRangeSet::from(c.b_from))) << s.half_b.debug();
  }
  EXPECT_EQ(size_probe_request(hash), of_blob(hash, ChunkRangeSet::from(std::numeric_limits<std::uint64_t>::max())));
}

TEST(TurboStripes, TheRateIsTruncatedZeroWithoutTimeAndSaturated) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(transfer_rate(1000, 0.0), 0u);
  EXPECT_EQ(transfer_rate(1000, -1.0), 0u);
  // 1 ns is not exact in binary: the quotient lands a hair on either side of 10^12, and is truncated.
  EXPECT_GE(transfer_rate(1000, 1e-9), 999'999'999'999u);
  EXPECT_LE(transfer_rate(1000, 1e-9), 1'000'000'000'000u);
  // The quotient is about 2^65, too large for the result type, so it must clamp.
  EXPECT_EQ(transfer_rate(max, 0.5), max);
  EXPECT_EQ(transfer_rate(10, 3.0), 3u);
  // NaN compares false with every number, so a plain test for a duration at or below zero would
  // let it through.
  EXPECT_EQ(transfer_rate(1000, std::numeric_limits<double>::quiet_NaN()), 0u);
}

}  // namespace
}  // namespace core::turbo
