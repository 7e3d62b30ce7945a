/*
 * Follows a spawned task's outcome to whoever joins it: a value, a failure, a cancellation, or
 * nothing at all when the handle is dropped. Tests share make_join_runtime() and the small
 * coroutines answer() and fail_with(), and mostly return the joined Result out of block_on so that
 * it can be checked in the test body. Where a task must be caught in mid-sleep, a VirtualClock
 * holds it there until the test aborts it or moves time forward.
 */
#include "platform/async/join_handle.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/async/clock.h"
#include "platform/async/spawn_blocking.h"
#include "platform/error/assert.h"
#include "support/async/virtual_clock.h"

namespace platform::async {
namespace {

using testing::VirtualClock;

std::unique_ptr<Runtime> make_join_runtime() {
  auto rt = Runtime::create();
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

asio::awaitable<int> answer() { co_return 42; }

// Picks the way to fail: 0 trips an assertion, 1 throws an ordinary exception, 2 panics directly;
// other values return 0.
asio::awaitable<int> fail_with(int how) {
  if (how == 0) KESTRUNE_ASSERT(1 + 1 == 3, "arithmetic holds");
  if (how == 1) throw std::runtime_error("boom");
  if (how == 2) error::panic("gave up");
  co_return 0;
}

TEST(JoinHandle, JoinGivesTheTaskValue) {
  auto rt = make_join_runtime();
  auto r = rt->block_on([]() -> asio::awaitable<error::Result<int, JoinError>> {
    auto h = spawn(answer());
    co_return co_await h.join();
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(JoinHandle, FailureInsideATaskReachesTheJoinerOnly) {
  struct Case {
    int how;
    JoinErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {0, JoinErrorKind::Panicked, "arithmetic holds"},
      {1, JoinErrorKind::Failed, "task failed: boom"},
      {2, JoinErrorKind::Panicked, "gave up"},
  };
  auto rt = make_join_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = rt->block_on([](int how) -> asio::awaitable<error::Result<int, JoinError>> {
      auto h = spawn(fail_with(how));
      co_return co_await h.join();
    }(c.how));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // A substring search, because the message may carry more than the text given, such as the
    // source position looked for below.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    if (c.kind == JoinErrorKind::Panicked) {
      EXPECT_NE(r.error().message().find("join_handle_test.cpp:"), std::string::npos);
      // resume() raises the stored panic again in the caller, as error::Panic.
      EXPECT_THROW(r.error().resume(), error::Panic);
    }
  }
  // The workers survived every failure.
  auto again = rt->block_on([]() -> asio::awaitable<error::Result<int, JoinError>> {
    auto h = spawn(answer());
    co_return co_await h.join();
  }());
  EXPECT_EQ(*again, 42);
}

TEST(JoinHandle, PanicInsideABlockingJobReachesItsAwaiter) {
  auto rt = make_join_runtime();
  auto r = rt->block_on([]() -> asio::awaitable<error::Result<int, JoinError>> {
    auto h = spawn([]() -> asio::awaitable<int> {
      // The panic crosses two boundaries: from the blocking job to the task awaiting it, and,
      // uncaught there, from that task to its joiner.
      auto job = spawn_blocking([]() -> int { error::panic("disk on fire"); });
      co_return co_await std::move(job);
    }());
    co_return co_await h.join();
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_NE(r.error().message().find("disk on fire"), std::string::npos);
}

TEST(JoinHandle, AbortCancelsAtTheSuspensionPoint) {
  auto rt = make_join_runtime();
  VirtualClock clock;
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto r = rt->block_on([](VirtualClock* clock, std::shared_ptr<std::atomic<bool>> resumed)
                            -> asio::awaitable<error::Result<void, JoinError>> {
    auto h = spawn([](VirtualClock* clock, std::shared_ptr<std::atomic<bool>> resumed) -> asio::awaitable<void> {
      co_await sleep_for(*clock, std::chrono::seconds(30));
      resumed->store(true);
    }(clock, resumed));
    // Wait until the sleep has its timer; an abort sent earlier could hit a task that had not
    // begun, which would say nothing about suspension points.
    co_await clock->wait_for_timers(1);
    h.abort();
    co_return co_await h.join();
  }(&clock, resumed));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(resumed->load());
  EXPECT_EQ(clock.pending_timers(), 0u);  // the abandoned sleep took its timer with it
}

TEST(JoinHandle, DroppedHandleDetachesTheTask) {
  auto rt = make_join_runtime();
  VirtualClock clock;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  rt->block_on([](VirtualClock* clock, std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
    {
      // h dies at the end of this block, while the task still has five virtual seconds to sleep or
      // may not even have started.
      auto h = spawn([](VirtualClock* clock, std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
        co_await sleep_for(*clock, std::chrono::seconds(5));
        ran->store(true);
      }(clock, ran));
    }
    // Advancing before the timer exists would leave the task sleeping towards a deadline the clock
    // does not reach, and the loop below would not end.
    co_await clock->wait_for_timers(1);
    clock->advance(std::chrono::seconds(5));
    // The detached task finishes on its own; wait for it through a second task on the same clock.
    while (!ran->load()) co_await spawn_blocking([] { std::this_thread::yield(); });
  }(&clock, ran));
  EXPECT_TRUE(ran->load());
}

}  // namespace
}  // namespace platform::async
