/*
 * Checks the redial delays of Backoff against a table of exact nanosecond values. next() moves the
 * base delay on and returns a random wait derived from it, last() gives the base it used, and
 * next_base() moves on without the random part. Injected draws replace the random numbers, so each
 * wait can be worked out.
 */
#include "corvane/socket/transports/relay/actor/backoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/async/thread_rng.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports::relay::actor {
namespace {

using namespace std::chrono_literals;
using platform::async::testing::InjectedDraws;

TEST(BackoffTest, DelaysDoubleInSinglePrecisionUpToTheCapAndEachWaitLiesInDTo2D) {
  // Each doubling goes through a float of the delay in seconds, rounded to the nanosecond.
  const std::vector<std::int64_t> base_ns = {
      10'000'000,    20'000'000,    39'999'999,     79'999'998,     159'999'996,    319'999'993,
      639'999'986,   1'279'999'971, 2'559'999'943,  5'119'999'886,  10'239'999'771, 16'000'000'000,
      16'000'000'000, 16'000'000'000};
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  // Three instances, since each next() moves its own base on; all stay in step with base_ns[i].
  Backoff lowest, middle, highest;
  for (std::size_t i = 0; i < base_ns.size(); ++i) {
    SCOPED_TRACE(i);
    const Backoff::Duration d(base_ns[i]);
    {
      InjectedDraws draw({0});
      EXPECT_EQ(lowest.next(), d);  // r = 0
      EXPECT_EQ(draw.left(), 0u);   // one draw per wait
    }
    {
      // Half the 64-bit range is r = 0.5: a base of 10 ms waits 15 ms.
      InjectedDraws draw({kHalf});
      EXPECT_EQ(middle.next(), d + d / 2);
    }
    {
      InjectedDraws draw({kTop});
      const auto wait = highest.next();  // r just below 1
      EXPECT_LT(wait, 2 * d);
      EXPECT_GE(wait, 2 * d - 1us);
    }
    EXPECT_EQ(lowest.last(), d);
  }
  EXPECT_EQ(platform::text::debug_duration(Backoff::Duration(base_ns[10])), "10.239999771s");
}

TEST(BackoffTest, AFreshBackoffStartsAgainAtTenMilliseconds) {
  Backoff b;
  EXPECT_EQ(b.last(), std::nullopt);
  // Twenty steps go well past the cap, which the table above reaches at the twelfth.
  for (int i = 0; i < 20; ++i) b.next_base();
  EXPECT_EQ(b.last(), 16s);
  b = Backoff();
  EXPECT_EQ(b.next_base(), 10ms);
}

}  // namespace
}  // namespace corvane::socket::transports::relay::actor
