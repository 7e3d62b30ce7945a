#include "platform/async/generator.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/async/timeout.h"

namespace platform::async {
namespace {

using Gen = Generator<int>;

TEST(Generator, TheBodyRunsOnlyAsFarAsItsReaderAsks) {
  auto rt = *Runtime::create({.worker_threads = 1});
  rt->block_on([]() -> asio::awaitable<void> {
    auto steps = std::make_shared<std::vector<std::string>>();
    Gen g([steps](Gen::Yielder y) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        steps->push_back("make " + std::to_string(i));
        if (!co_await y.yield(i)) co_return;
      }
      steps->push_back("end");
    });
    EXPECT_TRUE(steps->empty());  // nothing runs before the first request
    auto a = co_await g.next();
    EXPECT_EQ(a, std::optional<int>(0));
    EXPECT_EQ(*steps, (std::vector<std::string>{"make 0"}));
    auto b = co_await g.next();
    EXPECT_EQ(b, std::optional<int>(1));
    EXPECT_EQ(*steps, (std::vector<std::string>{"make 0", "make 1"}));
    EXPECT_EQ(co_await g.next(), std::optional<int>(2));
    EXPECT_EQ(co_await g.next(), std::nullopt);
    EXPECT_EQ(steps->back(), "end");
    EXPECT_EQ(co_await g.next(), std::nullopt);  // stays at its end
  }());
}

TEST(Generator, TheBodyAwaitsBetweenItemsAndItsFailureReachesTheReader) {
  auto rt = *Runtime::create({.worker_threads = 1});
  rt->block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    Gen g([rx = std::move(rx)](Gen::Yielder y) mutable -> asio::awaitable<void> {
      while (auto v = co_await rx.recv()) {
        if (*v < 0) throw std::runtime_error("negative");
        if (!co_await y.yield(*v * 10)) co_return;
      }
    });
    co_await tx.send(1);
    co_await tx.send(2);
    co_await tx.send(-1);
    EXPECT_EQ(co_await g.next(), std::optional<int>(10));
    EXPECT_EQ(co_await g.next(), std::optional<int>(20));
    bool threw = false;
    try {
      co_await g.next();
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "negative";
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Generator, DroppingTheReaderEndsTheBodyWhereverItWaits) {
  auto rt = *Runtime::create({.worker_threads = 1});
  rt->block_on([]() -> asio::awaitable<void> {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    auto [tx, rx] = channel<int>(4);
    auto stopped_at_yield = std::make_shared<bool>(false);
    {
      // At a yield: the yield answers false.
      Gen g([stopped_at_yield](Gen::Yielder y) -> asio::awaitable<void> {
        co_await y.yield(1);
        *stopped_at_yield = !co_await y.yield(2);
      });
      EXPECT_EQ(co_await g.next(), std::optional<int>(1));
      EXPECT_EQ(co_await g.next(), std::optional<int>(2));
    }
    {
      // Inside another wait (a channel that never gets an item): cancelled, its frame destroyed.
      Gen g([alive = std::move(alive), rx = std::move(rx)](Gen::Yielder y) mutable -> asio::awaitable<void> {
        co_await y.yield(1);
        co_await rx.recv();
        co_await y.yield(2);
      });
      EXPECT_EQ(co_await g.next(), std::optional<int>(1));
      // The request stays with the body, which now waits on the channel.
      auto r = co_await timeout(Clock::real(), std::chrono::milliseconds(20), g.next());
      EXPECT_FALSE(r.has_value());
    }
    for (int i = 0; i < 10 && !watch.expired(); ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    EXPECT_TRUE(*stopped_at_yield);
    EXPECT_TRUE(watch.expired());
    (void)tx;
  }());
}

}  // namespace
}  // namespace platform::async
