/*
 * Checks deadline arithmetic and sleeping, on a virtual clock moved by hand where exact times
 * matter and on the real one for a plain lower bound.
 */
#include "platform/async/clock.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;

TEST(Clock, DeadlineAfterSaturatesInsteadOfOverflowing) {
  const auto t0 = Clock::TimePoint{} + 1h;
  struct Case {
    Clock::Duration d;
    Clock::TimePoint want;
  };
  // With t0 one hour past the epoch, max() - 30min would land 30 minutes beyond the largest time
  // point and is clamped to it; a negative delay gives t0 itself, not a time before it.
  const Case cases[] = {
      {0s, t0},
      {-5s, t0},
      {3s, t0 + 3s},
      {Clock::Duration::max(), Clock::TimePoint::max()},
      {Clock::Duration::max() - 30min, Clock::TimePoint::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(deadline_after(t0, c.d), c.want);
}

TEST(Clock, VirtualSleepEndsOnlyWhenTheClockReachesItsDeadline) {
  auto rt = *Runtime::create();
  VirtualClock clock;
  rt->block_on([](VirtualClock* clock) -> asio::awaitable<void> {
    const auto start = clock->now();
    auto h = spawn([](VirtualClock* clock) -> asio::awaitable<Clock::TimePoint> {
      co_await sleep_for(*clock, 60s);
      co_return clock->now();
    }(clock));
    // The sleep must be registered before time moves: a task starting after the first advance
    // would set its deadline 59 s later, and the total of 60 s would not wake it.
    co_await clock->wait_for_timers(1);
    clock->advance(59s);
    EXPECT_FALSE(h.is_finished());
    EXPECT_EQ(clock->pending_timers(), 1u);
    clock->advance(1s);
    auto woke = co_await h.join();
    EXPECT_EQ(*woke, start + 60s);
    // A deadline already passed completes at once.
    co_await sleep_until(*clock, start);
  }(&clock));
}

TEST(Clock, RealSleepWaitsAtLeastItsDuration) {
  auto rt = *Runtime::create();
  auto elapsed = rt->block_on([]() -> asio::awaitable<Clock::Duration> {
    auto t0 = Clock::real().now();
    co_await sleep_for(Clock::real(), 5ms);
    co_return Clock::real().now() - t0;
  }());
  EXPECT_GE(elapsed, 5ms);
}

}  // namespace
}  // namespace platform::async
