/*
 * Runs select over channels, a watch, deadlines, a cancellation token, a spawned task, a broadcast
 * and a oneshot, and checks which source wins. Every test drives one coroutine with block_on and
 * compares what it returns. The index of a result is the source's position in that call's argument
 * list, so adding or reordering arguments changes the expected numbers.
 */
#include "platform/async/select.h"

#include <atomic>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/broadcast.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/watch.h"
#include "support/async/virtual_clock.h"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

// Two producers on other threads race against a select loop that also watches a timer and a watch;
// every item sent must arrive exactly once although the other branches keep winning and losing.
TEST(Select, LosingBranchesLoseNoItem) {
  constexpr int kPerProducer = 2000;
  auto rt = *Runtime::create();
  auto received = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
    auto [tx_a, rx_a] = channel<int>(3);
    auto [tx_b, rx_b] = channel<int>(3);
    auto [wtx, wrx] = watch<int>(0);
    auto producer = [](Sender<int> tx, int base) -> asio::awaitable<void> {
      // The sender is a parameter, so it lives in the coroutine frame and goes away when the
      // producer ends; the select loop then gets an empty value and counts that channel as closed.
      for (int i = 0; i < kPerProducer; ++i) co_await tx.send(base + i);
    };
    auto pa = spawn(producer(std::move(tx_a), 0));
    auto pb = spawn(producer(std::move(tx_b), kPerProducer));
    std::vector<int> got;
    bool a_open = true, b_open = true;
    int ticks = 0;
    while (a_open || b_open) {
      // A fresh 50us deadline each round lets the timer win at unpredictable moments, with both
      // receives among the losers.
      Deadline soon = Deadline::after(Clock::real(), 50us);
      auto r = co_await select(SelectOrder::Random, rx_a, rx_b, soon, wrx);
      switch (r.index()) {
        case 0:
          if (auto v = std::get<0>(r)) got.push_back(*v); else a_open = false;
          break;
        case 1:
          if (auto v = std::get<1>(r)) got.push_back(*v); else b_open = false;
          break;
        case 2:
          wtx.send(++ticks);  // makes the watch branch ready for the next round
          break;
        case 3:
          break;
      }
    }
    co_return got;
  }());
  ASSERT_EQ(received.size(), 2u * kPerProducer);
  std::set<int> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), received.size());
  // Each producer's items arrive in order.
  int last_a = -1, last_b = kPerProducer - 1;
  // Values below 2000 come from the first producer, 2000 to 3999 from the second. last_b starts at
  // 1999, so its first expected value is 2000.
  for (int v : received) {
    int& last = v < kPerProducer ? last_a : last_b;
    EXPECT_EQ(v, last + 1);
    last = v;
  }
}

TEST(Select, BiasedPrefersTheFirstReadySourceAndRandomReachesEvery) {
  auto [tx1, rx1] = channel<int>(1024);
  auto [tx2, rx2] = channel<int>(1024);
  // The 300 selects below take at most 300 of the 1000 items in either channel, so both sources
  // stay ready and only the order decides.
  for (int i = 0; i < 1000; ++i) {
    tx1.try_send(i);
    tx2.try_send(i);
  }
  auto rt = *Runtime::create();
  auto [biased_first, random_first] = rt->block_on(
      [](Receiver<int>* rx1, Receiver<int>* rx2) -> asio::awaitable<std::pair<int, int>> {
        int biased = 0, random = 0;
        for (int i = 0; i < 100; ++i) {
          auto r = co_await select(*rx1, *rx2);
          biased += r.index() == 0;
        }
        for (int i = 0; i < 200; ++i) {
          auto r = co_await select(SelectOrder::Random, *rx1, *rx2);
          random += r.index() == 0;
        }
        co_return std::pair{biased, random};
      }(&rx1, &rx2));
  EXPECT_EQ(biased_first, 100);
  // With even picks, all 200 going one way has a chance of 2 in 2^200, so the strict bounds hold
  // in practice.
  EXPECT_GT(random_first, 0);
  EXPECT_LT(random_first, 200);
}

TEST(Select, EverySourceKindCanWin) {
  auto rt = *Runtime::create();
  testing::VirtualClock clock;
  auto indices = rt->block_on([](testing::VirtualClock* clock) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> won;
    auto [otx, orx] = oneshot<int>();
    auto [btx, brx] = broadcast<int>(2);
    auto [release_tx, release_rx] = channel<int>(1);
    CancellationToken token;
    auto task = spawn([](Receiver<int> release) -> asio::awaitable<int> {
      co_return (co_await release.recv()).value_or(-1);
    }(std::move(release_rx)));
    // This deadline follows the virtual clock, so it stays unready until the advance near the end.
    Deadline deadline = Deadline::after(*clock, 30s);

    (void)std::move(otx).send(1);
    auto r1 = co_await select(deadline, token, task, brx, orx);
    won.push_back(r1.index());
    EXPECT_EQ(std::get<4>(r1), 1);

    btx.send(2);
    auto r2 = co_await select(deadline, token, task, brx);
    won.push_back(r2.index());
    EXPECT_EQ(*std::get<3>(r2), 2);

    token.cancel();
    auto r3 = co_await select(deadline, token, task, brx);
    won.push_back(r3.index());

    release_tx.try_send(5);
    // The token is left out from here on: it is already cancelled and, listed before the task,
    // could win again.
    auto r4 = co_await select(deadline, task);
    won.push_back(r4.index());
    EXPECT_EQ(*std::get<1>(r4), 5);

    clock->advance(30s);
    auto r5 = co_await select(deadline, brx);
    won.push_back(r5.index());
    co_return won;
  }(&clock));
  // The two 1s are different sources: the token in r3 and the task in r4.
  EXPECT_EQ(indices, (std::vector<std::size_t>{4, 3, 1, 1, 0}));
}

}  // namespace
}  // namespace platform::async
