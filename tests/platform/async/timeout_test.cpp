/*
 * Races operations against a time limit on a virtual clock, so the tests choose which timer fires
 * without real waiting. The operation and its limit run in a spawned task, while the outer
 * coroutine waits until their timers are registered and then advances the clock or aborts the
 * task. The clock's count of pending timers afterwards shows whether the losing side was cleaned
 * up.
 */
#include "platform/async/timeout.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/async/channel.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;

asio::awaitable<int> sleep_then(VirtualClock* clock, Clock::Duration d, int value) {
  co_await sleep_for(*clock, d);
  co_return value;
}

// Each case: how long the operation takes, the time limit, and whether the value arrives.
TEST(Timeout, OnAVirtualClockTheShorterOfOperationAndLimitWins) {
  struct Case {
    Clock::Duration takes;
    Clock::Duration limit;
    bool value;
  };
  const Case cases[] = {
      {3s, 60s, true},
      {60s, 3s, false},
      // Both fire in one step: the limit wins the race, but the value the operation produced in the
      // same step is kept rather than dropped.
      {30s, 30s, true},
  };
  auto rt = *Runtime::create();
  for (const Case& c : cases) {
    VirtualClock clock;
    auto r = rt->block_on([](VirtualClock* clock, Case c) -> asio::awaitable<error::Result<int, Elapsed>> {
      // Clock and case are parameters, not captures: a coroutine keeps copies of its parameters,
      // while the lambda object itself dies at the end of this statement, before the task is done.
      auto h = spawn([](VirtualClock* clock, Case c) -> asio::awaitable<error::Result<int, Elapsed>> {
        auto op = sleep_then(clock, c.takes, 9);
        co_return co_await timeout(*clock, c.limit, std::move(op));
      }(clock, c));
      // Both the operation's sleep and the limit must be registered before time moves. A timer set
      // after the only advance() would count from the later time and nothing would wake it.
      co_await clock->wait_for_timers(2);
      // Stepping by the shorter time fires just the winner: 3s against 60s advances 3s. With 30s
      // against 30s both fall due at once.
      clock->advance(std::min(c.takes, c.limit));
      co_return *(co_await h.join());
    }(&clock, c));
    EXPECT_EQ(r.has_value(), c.value);
    if (c.value) {
      EXPECT_EQ(*r, 9);
    }
    if (!c.value) {
      EXPECT_EQ(r.error().message(), "deadline has elapsed");
    }
    EXPECT_EQ(clock.pending_timers(), 0u);  // the loser's timer is gone either way
  }
}

TEST(Timeout, FailureOfTheOperationPassesThrough) {
  auto rt = *Runtime::create();
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> {
    // This clock is not advanced, so the limit cannot expire and the exception is the one way out.
    VirtualClock clock;
    auto op = []() -> asio::awaitable<int> {
      throw std::runtime_error("broken");
      // Not reached, but the co_return is what makes this lambda a coroutine, so the throw
      // surfaces when the operation is awaited, not when it is created.
      co_return 0;
    }();
    (void)co_await timeout(clock, 1s, std::move(op));
  }()),
               std::runtime_error);
}

TEST(Timeout, AbortingTheCallerCancelsTheOperation) {
  auto rt = *Runtime::create();
  VirtualClock clock;
  auto r = rt->block_on([](VirtualClock* clock) -> asio::awaitable<error::Result<void, JoinError>> {
    auto [tx, rx] = channel<int>(1);
    auto h = spawn([](VirtualClock* clock, Receiver<int> rx) -> asio::awaitable<void> {
      auto op = rx.recv();
      (void)co_await timeout(*clock, 1h, std::move(op));
    }(clock, std::move(rx)));
    // One timer here, since receiving from a channel sets none. Because tx stays alive in this
    // frame and sends nothing, the receive is still pending when the abort arrives.
    co_await clock->wait_for_timers(1);
    h.abort();
    co_return co_await h.join();
  }(&clock));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace platform::async
