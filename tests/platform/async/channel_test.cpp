#include "platform/async/channel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "platform/async/timeout.h"
#include "support/async/virtual_clock.h"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ReceiverDrainsEverythingSentBeforeTheLastSenderWent) {
  auto rt = *Runtime::create();
  auto got = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(4);
    {
      auto producer = spawn([](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) co_await tx.send(i);  // waits whenever the buffer is full
      }(std::move(tx)));
    }
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }());
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, TrySendAndTryRecvReportFullEmptyAndClosed) {
  auto [tx, rx] = channel<std::string>(1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
  EXPECT_EQ(full.error().value, "b");  // handed back

  rx.close();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrySendErrorKind::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(*rx.try_recv(), "a");  // closing keeps what was buffered
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

// The room source wakes a sender that waits alongside something else, without taking anything.
TEST(Channel, RoomSourceIsReadyWithRoomOrWithoutReceiverAndLenCountsBuffered) {
  auto rt = *Runtime::create({.worker_threads = 2});
  // Braced lists inside a coroutine's co_await trip the compiler: the source lists are built first.
  using Sources = std::vector<detail::SelectSource*>;
  rt->block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    auto [other_tx, other_rx] = channel<int>(1);
    const Sources both{&tx.room_source(), &other_rx.select_source()};
    const Sources room{&tx.room_source()};
    EXPECT_EQ(rx.len(), 0u);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(rx.len(), 1u);
    (void)other_tx.try_send(9);
    auto first = co_await select_index(both, 0, 0);
    EXPECT_EQ(first, std::optional<std::size_t>(1));  // full: only the other source is ready
    EXPECT_EQ(*rx.try_recv(), 1);
    auto second = co_await select_index(both, 0, 0);
    EXPECT_EQ(second, std::optional<std::size_t>(0));
    EXPECT_TRUE(tx.try_send(2));
    { auto gone = std::move(rx); }
    auto third = co_await select_index(room, 0, 0);
    EXPECT_EQ(third, std::optional<std::size_t>(0));  // the receiver went: a send fails at once
  }());
}

// A waiting sender sleeps until the receiver has drained the channel to its mark, then fills it in
// one burst; the stream ends with every item in order. Both ends run on the one worker, so letting
// the sender run is a few turns of its queue, whatever the machine's load.
TEST(Channel, AWaitingSenderWakesOnlyOnceDrainedToTheMark) {
  auto rt = *Runtime::create({.worker_threads = 1});
  rt->block_on([]() -> asio::awaitable<void> {
    auto body = spawn([]() -> asio::awaitable<void> {
      auto [tx, rx] = channel<int>(8);
      rx.wake_senders_at(4);
      int sent = 0;
      auto producer = spawn([](Sender<int> tx, int* sent) -> asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) {
          co_await tx.send(i);
          *sent = i + 1;
        }
      }(std::move(tx), &sent));
      // Turns of the worker's queue: whatever was woken before runs to its next wait.
      const auto settle = []() -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      };
      co_await settle();
      EXPECT_EQ(sent, 8);  // full; the ninth send waits
      std::vector<int> got;
      for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
      co_await settle();
      EXPECT_EQ(sent, 8);  // five left: above the mark, the sender still sleeps
      got.push_back(*co_await rx.recv());
      co_await settle();
      EXPECT_EQ(sent, 12);  // four left: woken, it refilled the channel
      while (auto v = co_await rx.recv()) got.push_back(*v);
      std::vector<int> want(40);
      for (int i = 0; i < 40; ++i) want[i] = i;
      EXPECT_EQ(got, want);
      co_await producer.join();
    }(), Placement::worker(0));
    co_await body.join();
  }());
}

TEST(Channel, EveryCopyOfTheSenderKeepsTheChannelOpen) {
  auto [tx, rx] = channel<int>(8);
  {
    Sender<int> copy = tx;
    Sender<int> moved = std::move(tx);
    EXPECT_TRUE(copy.try_send(1));
    EXPECT_TRUE(moved.try_send(2));
    EXPECT_EQ(rx.try_recv().value(), 1);
  }
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, DroppedReceiverFailsPendingAndLaterSendsWithTheirValue) {
  auto rt = *Runtime::create();
  auto r = rt->block_on([]() -> asio::awaitable<error::Result<void, SendError<int>>> {
    auto [tx, rx] = channel<int>(1);
    co_await tx.send(1);
    auto blocked = spawn([](Sender<int> tx) -> asio::awaitable<error::Result<void, SendError<int>>> {
      co_return co_await tx.send(2);  // the buffer is full: waits
    }(tx));
    { auto gone = std::move(rx); }
    auto pending = co_await blocked.join();
    EXPECT_EQ(pending->error().value, 2);
    co_return co_await tx.send(3);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 3);
}

TEST(Channel, TimedOutRecvTakesNothing) {
  auto rt = *Runtime::create();
  testing::VirtualClock clock;
  auto later = rt->block_on([](testing::VirtualClock* clock) -> asio::awaitable<std::optional<int>> {
    auto [tx, rx] = channel<int>(2);
    auto waiting = spawn([](testing::VirtualClock* clock, Receiver<int>* rx)
                             -> asio::awaitable<error::Result<std::optional<int>, Elapsed>> {
      auto op = rx->recv();
      co_return co_await timeout(*clock, 10s, std::move(op));
    }(clock, &rx));
    co_await clock->wait_for_timers(1);
    clock->advance(10s);
    auto r = co_await waiting.join();
    EXPECT_FALSE(r->has_value());  // elapsed
    tx.try_send(7);
    co_return co_await rx.recv();
  }(&clock));
  EXPECT_EQ(later, 7);
}

}  // namespace
}  // namespace platform::async
