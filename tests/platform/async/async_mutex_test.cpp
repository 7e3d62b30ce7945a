#include "platform/async/async_mutex.h"

#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "platform/async/interval.h"
#include "support/async/virtual_clock.h"

namespace platform::async {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;

TEST(AsyncMutex, TryLockFailsWhileHeldAndTheGuardMovesIntoATask) {
  auto rt = *Runtime::create({.worker_threads = 2});
  AsyncMutex<int> m(0);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  **g = 5;
  const int seen = rt->block_on([](AsyncMutex<int> m, AsyncMutex<int>::Guard g) -> asio::awaitable<int> {
    // A waiting lock completes once the task that got the guard releases it.
    auto holder = spawn([](AsyncMutex<int>::Guard g) -> asio::awaitable<void> {
      *g += 1;
      co_return;  // the guard is released as the task ends
    }(std::move(g)));
    auto waited = co_await m.lock();
    co_await holder.join();
    co_return *waited;
  }(m, std::move(*g)));
  EXPECT_EQ(seen, 6);
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(Interval, TicksAtOnceOrAfterThePeriodAndTakesALateTickOnce) {
  auto rt = *Runtime::create();
  VirtualClock clock;
  const auto t0 = clock.now();
  Interval now(clock, t0, 10s);
  EXPECT_EQ(rt->block_on(now.tick()), t0);  // first tick at once
  EXPECT_EQ(now.next(), t0 + 10s);
  clock.advance(35s);  // three periods pass unobserved
  EXPECT_EQ(rt->block_on(now.tick()), t0 + 10s);  // taken once, late
  EXPECT_EQ(now.next(), t0 + 45s);                // a full period after it was taken
  Interval later(clock, clock.now() + 10s, 10s);
  auto got = rt->block_on([](Interval* i, VirtualClock* c) -> asio::awaitable<Clock::TimePoint> {
    auto h = spawn([](Interval* i) -> asio::awaitable<Clock::TimePoint> { co_return co_await i->tick(); }(i));
    co_await c->wait_for_timers(1);
    c->advance(10s);
    co_return *(co_await h.join());
  }(&later, &clock));
  EXPECT_EQ(got, t0 + 45s);
}

TEST(Interval, ResetPostponesTheNextTickAFullPeriodFromNow) {
  auto rt = *Runtime::create();
  VirtualClock clock;
  const auto t0 = clock.now();
  Interval keepalive(clock, t0, 15s);
  EXPECT_EQ(rt->block_on(keepalive.tick()), t0);
  clock.advance(10s);
  keepalive.reset();  // activity 5 s before the tick was due
  EXPECT_EQ(keepalive.next(), t0 + 25s);
  clock.advance(20s);  // a reset tick that is taken late is still taken once
  keepalive.reset();
  EXPECT_EQ(keepalive.next(), t0 + 45s);
  auto got = rt->block_on([](Interval* i, VirtualClock* c) -> asio::awaitable<Clock::TimePoint> {
    auto h = spawn([](Interval* i) -> asio::awaitable<Clock::TimePoint> { co_return co_await i->tick(); }(i));
    co_await c->wait_for_timers(1);
    c->advance(14s);
    EXPECT_FALSE(h.is_finished());
    c->advance(1s);
    co_return *(co_await h.join());
  }(&keepalive, &clock));
  EXPECT_EQ(got, t0 + 45s);
  EXPECT_EQ(keepalive.next(), t0 + 60s);  // the period runs on from the reset tick
}

TEST(SelectIndex, SkipsDisabledSourcesStartsWhereAskedAndHasAnElseArm) {
  auto rt = *Runtime::create();
  VirtualClock clock;
  Deadline a(clock, clock.now());  // ready
  Deadline b(clock, clock.now() + 1h);
  Deadline c(clock, clock.now());  // ready
  std::vector<detail::SelectSource*> all{&a, &b, &c};
  auto pick = [&](std::uint64_t mask, std::size_t start) { return rt->block_on(select_index(all, mask, start)); };
  EXPECT_EQ(pick(0, 0), 0u);
  EXPECT_EQ(pick(0, 1), 2u);  // b is not ready: c is the first ready one from 1
  EXPECT_EQ(pick(0, 2), 2u);
  EXPECT_EQ(pick(0b100, 1), 0u);  // c disabled: wraps to a
  EXPECT_EQ(pick(0b111, 0), std::nullopt);  // every source disabled: the else arm
}

}  // namespace
}  // namespace platform::async

#include "platform/async/channel.h"
#include "platform/async/task_tracker.h"

namespace platform::async {
namespace {

TEST(TaskTracker, CountsTasksRefusesNewOnesOnceClosedAndWaitsForTheLast) {
  auto rt = *Runtime::create({.worker_threads = 2});
  TaskTracker tracker;
  auto [tx, rx] = channel<int>(1);
  auto t = tracker.track();
  ASSERT_TRUE(t);
  auto h = spawn(*rt, [](TaskTracker::Token, Receiver<int> rx) -> asio::awaitable<void> {
    auto op = rx.recv();
    co_await std::move(op);
  }(std::move(*t), std::move(rx)));
  EXPECT_EQ(tracker.len(), 1u);
  tracker.close();
  EXPECT_FALSE(tracker.track());  // closed: nothing new is tracked
  rt->block_on([](TaskTracker tracker, Sender<int> tx) -> asio::awaitable<void> {
    auto waiter = spawn([](TaskTracker tr) -> asio::awaitable<void> {
      auto op = tr.wait();
      co_await std::move(op);
    }(tracker));
    EXPECT_FALSE(waiter.is_finished());
    (void)tx.try_send(1);  // the tracked task ends
    auto join = waiter.join();
    co_await std::move(join);
  }(tracker, std::move(tx)));
  EXPECT_EQ(tracker.len(), 0u);
}

}  // namespace
}  // namespace platform::async
