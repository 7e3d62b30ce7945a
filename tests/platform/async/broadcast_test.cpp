#include "platform/async/broadcast.h"

#include <atomic>
#include <thread>
#include <vector>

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

// A subscribe that races with sends: every value reaches exactly the receivers its send counted, so
// a receiver is never counted late for a value it gets (nor early for one it misses).
TEST(Broadcast, SubscribeTakesItsPlaceAtomicallyAgainstConcurrentSends) {
  constexpr int kSends = 4000;
  auto [tx, first] = broadcast<int>(kSends);
  std::vector<std::size_t> counted(kSends);
  std::atomic<bool> sent{false};
  std::thread sender([&, &tx = tx] {
    for (int i = 0; i < kSends; ++i) counted[i] = tx.send(i).value();
    sent = true;
  });
  std::vector<BroadcastReceiver<int>> late;
  while (!sent.load() && late.size() < 1000) late.push_back(tx.subscribe());
  sender.join();
  // Each late receiver gets a contiguous run up to the last value; v reaches those starting at or before v.
  std::vector<std::size_t> reached(kSends, 1);  // `first` gets everything
  for (auto& rx : late) {
    auto r = rx.try_recv();
    if (!r) continue;
    for (int v = *r; v < kSends; ++v) {
      if (v != *r) {
        ASSERT_EQ(rx.try_recv().value(), v);
      }
      ++reached[v];
    }
  }
  for (int v = 0; v < kSends; ++v) ASSERT_EQ(reached[v], counted[v]) << "value " << v;
}

}  // namespace
}  // namespace platform::async
