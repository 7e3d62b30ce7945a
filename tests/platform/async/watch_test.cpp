/*
 * Exercises a single-value channel whose receivers track which version they have seen. The first
 * test drives it synchronously, without a runtime; the second lets a spawned observer loop until
 * the sender is destroyed.
 */
#include "platform/async/watch.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace platform::async {
namespace {

TEST(Watch, ReceiversSeeTheLatestVersionAndSkipIntermediateOnes) {
  auto [tx, rx] = watch<std::string>("idle");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  // Subscribed at version 0 and not read until the end, so it still reports a change after the
  // others have caught up.
  auto late = tx.subscribe();

  tx.send("busy");
  tx.send("done");
  EXPECT_EQ(rx.version(), 2u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "done");
  EXPECT_TRUE(rx.has_changed());  // borrow() marks nothing seen
  EXPECT_EQ(rx.borrow_and_update(), "done");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.seen_version(), 2u);

  auto copy = rx;  // a copy has seen what its original has
  EXPECT_FALSE(copy.has_changed());
  EXPECT_TRUE(late.has_changed());
  // A new subscriber starts at the current version, here 2, so earlier sends do not count as
  // changes for it.
  auto newest = tx.subscribe();
  EXPECT_FALSE(newest.has_changed());
}

TEST(Watch, ChangedWaitsForANewVersionAndEndsWithTheSender) {
  auto rt = *Runtime::create();
  auto seen = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = watch<int>(0);
    auto observer = spawn([](WatchReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
      // The loop reads with borrow(), which marks nothing seen, so changed() has to do the
      // marking, or one value would be collected repeatedly.
      std::vector<int> seen;
      while (co_await rx.changed()) seen.push_back(rx.borrow());
      co_return seen;
    }(rx));
    // The observer's copy has seen version 0; it reports version 1 at least, and the final value.
    tx.send(1);
    {
      // Moving the sender into this block destroys it at the closing brace, right after the last
      // send. That ends the observer's loop; with the sender still alive, join() would wait
      // forever.
      auto gone = std::move(tx);
      gone.send(2);
    }
    co_return *(co_await observer.join());
  }());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 2);
  // Both {1, 2} and {2} are valid results: versions may be skipped, but not repeated or reordered.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace platform::async
