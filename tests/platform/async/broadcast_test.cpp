#include "platform/async/broadcast.h"

#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace platform::async {
namespace {

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedAndContinuesWithTheOldestKept) {
  auto [tx, fast] = broadcast<int>(3);
  auto slow = tx.subscribe();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tx.send(i).value(), 2u);
    EXPECT_EQ(fast.try_recv().value(), i);
  }
  for (int i = 3; i < 8; ++i) tx.send(i);  // slow has 0..7 pending, only 5..7 are kept

  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_TRUE(lag.error().lagged());
  EXPECT_EQ(lag.error().missed(), 5u);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(slow.try_recv().value(), i);
  EXPECT_TRUE(slow.try_recv().error().empty());

  // The fast receiver also lagged by the two it did not read before the ring turned over.
  EXPECT_EQ(fast.try_recv().error().missed(), 2u);
}

TEST(Broadcast, ReceiversDrainAfterTheLastSenderAndSendsWithoutReceiversFail) {
  auto rt = *Runtime::create();
  auto got = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = broadcast<int>(4);
    auto reader = spawn([](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) {
          EXPECT_TRUE(r.error().closed());
          co_return got;
        }
        got.push_back(*r);
      }
    }(rx));
    { auto last = std::move(tx); last.send(1); last.send(2); }
    co_return *(co_await reader.join());
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  auto [tx, rx] = broadcast<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(9).error(), 9);
}

}  // namespace
}  // namespace platform::async
