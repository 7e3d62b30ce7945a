/*
 * Pins the arithmetic that adds a lifetime in seconds to a time point: a sum that fits is exact,
 * and one past the clock's range becomes its `max()`.
 */
#include "cli/saturating_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace cli {
namespace {

using Sys = std::chrono::system_clock::time_point;
using Mono = std::chrono::steady_clock::time_point;
using std::chrono::seconds;

TEST(SaturatingTime, AddsWhatFitsAndClampsWhatDoesNot) {
  const Sys now = std::chrono::system_clock::now();
  const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add_seconds(now, 0), now);
  EXPECT_EQ(saturating_add_seconds(now, 300), now + seconds(300));
  EXPECT_EQ(saturating_add_seconds(now, u64max), Sys::max());
  // 2^63 is one more than the largest int64, so a signed conversion made before the range check
  // would turn it negative and move the time back.
  EXPECT_EQ(saturating_add_seconds(now, std::uint64_t{1} << 63), Sys::max());
  // One second is left, so adding 1 lands exactly on the maximum and adding 2 is clamped to it.
  EXPECT_EQ(saturating_add_seconds(Sys::max() - seconds(1), 1), Sys::max());
  EXPECT_EQ(saturating_add_seconds(Sys::max() - seconds(1), 2), Sys::max());
  EXPECT_EQ(saturating_add_seconds(Sys::max(), 0), Sys::max());
  // A time point before the epoch has more headroom, not less.
  EXPECT_EQ(saturating_add_seconds(Sys::min(), 1), Sys::min() + seconds(1));
  const Mono mono = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add_seconds(mono, 21600), mono + seconds(21600));
  EXPECT_EQ(saturating_add_seconds(mono, u64max), Mono::max());
}

TEST(SaturatingTime, NegativeLifetimesCountAsZero) {
  const Mono now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add_seconds_at_least_zero(now, -30), now);
  // The smallest int64 has no positive counterpart, so code that negated it would overflow.
  EXPECT_EQ(saturating_add_seconds_at_least_zero(now, std::numeric_limits<std::int64_t>::min()), now);
  EXPECT_EQ(saturating_add_seconds_at_least_zero(now, 1799), now + seconds(1799));
  EXPECT_EQ(saturating_add_seconds_at_least_zero(now, std::numeric_limits<std::int64_t>::max()), Mono::max());
}

}  // namespace
}  // namespace cli
