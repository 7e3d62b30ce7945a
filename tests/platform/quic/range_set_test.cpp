#include "platform/quic/range_set.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

TEST(QuicRangeSet, MergesNeighboursAndDropsOldestBeyondCap) {
  RangeSet s(3);
  for (std::uint64_t v : {5, 7, 6, 1, 9, 3, 2}) EXPECT_TRUE(s.insert(v)) << v;
  EXPECT_FALSE(s.insert(6));
  // {1-3} {5-7} {9}
  EXPECT_EQ(s.range_count(), 3u);
  EXPECT_TRUE(s.contains(2));
  EXPECT_FALSE(s.contains(4));
  s.insert(11);  // a fourth range: {1-3} is forgotten
  EXPECT_EQ(s.range_count(), 3u);
  EXPECT_FALSE(s.contains(1));
  EXPECT_EQ(s.smallest(), 5u);
  s.remove_below(6);
  EXPECT_EQ(s.smallest(), 6u);
  EXPECT_EQ(s.largest(), 11u);
  // The next value extends the highest range; the highest again is a duplicate.
  EXPECT_TRUE(s.insert(12));
  EXPECT_FALSE(s.insert(12));
  EXPECT_EQ(s.range_count(), 3u);
  EXPECT_EQ(s.largest(), 12u);
  EXPECT_TRUE(s.contains(11));
}

}  // namespace
}  // namespace platform::quic
