#include "platform/async/generator.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"

namespace platform::async {
namespace {

using Gen = Generator<int>;

// Named awaitables only (GCC 12 destroys temporaries of a co_await expression twice).
asio::awaitable<std::optional<int>> next_of(Gen& g) {
  auto op = g.next();
  co_return co_await std::move(op);
}
asio::awaitable<bool> yield_of(Gen::Yielder& y, int v) {
  auto op = y.yield(v);
  co_return co_await std::move(op);
}

TEST(Generator, TheBodyRunsOnlyAsFarAsItsReaderAsks) {
  auto rt = *Runtime::create({.worker_threads = 1});
  auto main = []() -> asio::awaitable<void> {
    auto steps = std::make_shared<std::vector<std::string>>();
    Gen g([steps](Gen::Yielder y) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        steps->push_back("make " + std::to_string(i));
        auto op = yield_of(y, i);
        if (!co_await std::move(op)) co_return;
      }
      steps->push_back("end");
    });
    EXPECT_TRUE(steps->empty());  // nothing runs before the first request
    std::vector<std::optional<int>> got;
    std::vector<std::vector<std::string>> seen;
    for (int i = 0; i < 5; ++i) {
      auto op = next_of(g);
      got.push_back(co_await std::move(op));
      seen.push_back(*steps);
    }
    EXPECT_EQ(got, (std::vector<std::optional<int>>{0, 1, 2, std::nullopt, std::nullopt}));
    EXPECT_EQ(seen[0], (std::vector<std::string>{"make 0"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"make 0", "make 1"}));
    EXPECT_EQ(seen[3].back(), "end");
  };
  rt->block_on(main());
}

TEST(Generator, TheBodyAwaitsBetweenItemsAndItsFailureReachesTheReader) {
  auto rt = *Runtime::create({.worker_threads = 1});
  auto main = []() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    Gen g([rx = std::move(rx)](Gen::Yielder y) mutable -> asio::awaitable<void> {
      for (;;) {
        auto recv = rx.recv();
        auto v = co_await std::move(recv);
        if (!v) co_return;
        if (*v < 0) throw std::runtime_error("negative");
        auto op = yield_of(y, *v * 10);
        if (!co_await std::move(op)) co_return;
      }
    });
    for (int v : {1, 2, -1}) EXPECT_TRUE(tx.try_send(v));
    auto a = next_of(g);
    EXPECT_EQ(co_await std::move(a), std::optional<int>(10));
    auto b = next_of(g);
    EXPECT_EQ(co_await std::move(b), std::optional<int>(20));
    bool threw = false;
    try {
      auto c = next_of(g);
      (void)co_await std::move(c);
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "negative";
    }
    EXPECT_TRUE(threw);
  };
  rt->block_on(main());
}

TEST(Generator, DroppingTheReaderEndsTheBodyWhereverItWaits) {
  auto rt = *Runtime::create({.worker_threads = 1});
  auto main = []() -> asio::awaitable<void> {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    auto [tx, rx] = channel<int>(4);
    auto stopped_at_yield = std::make_shared<bool>(false);
    {
      // At a yield: the yield answers false.
      Gen g([stopped_at_yield](Gen::Yielder y) -> asio::awaitable<void> {
        auto first = yield_of(y, 1);
        (void)co_await std::move(first);
        auto second = yield_of(y, 2);
        *stopped_at_yield = !co_await std::move(second);
      });
      auto a = next_of(g);
      EXPECT_EQ(co_await std::move(a), std::optional<int>(1));
      auto b = next_of(g);
      EXPECT_EQ(co_await std::move(b), std::optional<int>(2));
    }
    {
      // Inside another wait (a channel that never gets an item): cancelled, its frame destroyed.
      Gen g([alive = std::move(alive), rx = std::move(rx)](Gen::Yielder y) mutable -> asio::awaitable<void> {
        auto first = yield_of(y, 1);
        (void)co_await std::move(first);
        auto recv = rx.recv();
        (void)co_await std::move(recv);
        auto second = yield_of(y, 2);
        (void)co_await std::move(second);
      });
      auto a = next_of(g);
      EXPECT_EQ(co_await std::move(a), std::optional<int>(1));
      // The request stays with the body, which now waits on the channel.
      auto bounded = timeout(Clock::real(), std::chrono::milliseconds(20), next_of(g));
      auto r = co_await std::move(bounded);
      EXPECT_FALSE(r.has_value());
    }
    for (int i = 0; i < 10 && !watch.expired(); ++i) {
      auto ex = co_await asio::this_coro::executor;
      auto pass = asio::post(ex, asio::use_awaitable);
      co_await std::move(pass);
    }
    EXPECT_TRUE(*stopped_at_yield);
    EXPECT_TRUE(watch.expired());
    (void)tx;
  };
  rt->block_on(main());
}

// The body's executor and the dropping thread differ: the cancellation reaches the body from another
// worker while it ends on its own, and the spawned body may still refer to the cancellation signal
// after its frame is gone. Many rounds, so that every order of the two comes up.
TEST(Generator, ABodyEndingAsItsReaderIsDroppedOnAnotherWorkerIsSafe) {
  auto rt = *Runtime::create({.worker_threads = 4});
  auto main = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 2000; ++round) {
      auto made = spawn(*rt, []() -> asio::awaitable<std::unique_ptr<Gen>> {
        auto g = std::make_unique<Gen>([](Gen::Yielder y) -> asio::awaitable<void> {
          auto first = yield_of(y, 1);
          (void)co_await std::move(first);
        });
        auto a = next_of(*g);
        EXPECT_EQ(co_await std::move(a), std::optional<int>(1));
        co_return g;
      }(), Placement::worker(0));
      auto joined = made.join();
      auto g = co_await std::move(joined);
      if (!g.has_value()) {
        ADD_FAILURE() << "round " << round;
        co_return;
      }
      auto dropped = spawn(*rt, [](std::unique_ptr<Gen> g) -> asio::awaitable<void> {
        g.reset();
        co_return;
      }(std::move(*g)), Placement::worker(1 + round % 3));
      auto done = dropped.join();
      auto gone = co_await std::move(done);
      EXPECT_TRUE(gone.has_value());
    }
  };
  rt->block_on(main());
}

// A body that fails before its first item, without ever waiting: its failure reaches the first next()
// while the spawned body is still finishing, and the reader drops the generator at once.
TEST(Generator, ABodyFailingAtOnceMayBeDroppedWhileItFinishes) {
  auto rt = *Runtime::create({.worker_threads = 2});
  auto main = []() -> asio::awaitable<void> {
    for (int round = 0; round < 100; ++round) {
      auto g = std::make_unique<Gen>([](Gen::Yielder) -> asio::awaitable<void> {
        throw std::runtime_error("refused");
        co_return;
      });
      try {
        auto a = next_of(*g);
        (void)co_await std::move(a);
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused");
      }
      g.reset();
      auto ex = co_await asio::this_coro::executor;
      auto pass = asio::post(ex, asio::use_awaitable);
      co_await std::move(pass);
    }
  };
  rt->block_on(main());
}

}  // namespace
}  // namespace platform::async
