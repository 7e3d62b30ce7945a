/*
 * Covers the two ways a oneshot exchange can fall short, a sender or a receiver that goes away,
 * next to the normal delivery.
 */
#include "platform/async/oneshot.h"

#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace platform::async {
namespace {

TEST(Oneshot, DeliversOneValueOrReportsTheDroppedSender) {
  auto rt = *Runtime::create();
  auto [answered, unanswered] = rt->block_on([]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto [tx, rx] = oneshot<int>();
    auto replier = spawn([](OneshotSender<int> tx) -> asio::awaitable<void> {
      // send() is called on an rvalue, so the sender is given up with its one value.
      EXPECT_TRUE(std::move(tx).send(41));
      co_return;
    }(std::move(tx)));
    auto first = co_await rx.recv();
    auto [tx2, rx2] = oneshot<int>();
    { auto dropped = std::move(tx2); }
    co_return std::pair{first, co_await rx2.recv()};
  }());
  EXPECT_EQ(answered, 41);
  EXPECT_EQ(unanswered, std::nullopt);
}

TEST(Oneshot, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // With the receiver gone the error carries the unsent 3, so the caller keeps its value.
  EXPECT_EQ(std::move(tx).send(3).error(), 3);
}

}  // namespace
}  // namespace platform::async
