#include "platform/async/cancellation_token.h"

#include <optional>

#include <gtest/gtest.h>

#include "platform/async/channel.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace platform::async {
namespace {

TEST(CancellationToken, CancellingAParentCancelsItsChildrenOnly) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken copy = parent;
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // born cancelled
}

TEST(CancellationToken, AGrandchildFollowsItsGrandparentAfterTheChildHandleIsGone) {
  CancellationToken root;
  std::optional<CancellationToken> middle = root.child();
  CancellationToken leaf = middle->child();
  middle.reset();  // no handle of the middle token is left
  root.cancel();
  EXPECT_TRUE(leaf.is_cancelled());
}

TEST(CancellationToken, CancellingAbandonsTheOperationsTiedToIt) {
  auto rt = *Runtime::create();
  auto [abandoned, finished] = rt->block_on([]() -> asio::awaitable<std::pair<bool, std::optional<int>>> {
    CancellationToken owner;
    auto [tx, rx] = channel<int>(1);
    auto worker = spawn([](CancellationToken token, Receiver<int> rx) -> asio::awaitable<bool> {
      auto op = rx.recv();
      auto r = co_await run_until_cancelled(token, std::move(op));
      co_return !r.has_value();
    }(owner.child(), std::move(rx)));
    auto waiter = spawn([](CancellationToken token) -> asio::awaitable<void> { co_await token.cancelled(); }(owner));
    owner.cancel();
    bool abandoned = *(co_await worker.join());
    EXPECT_TRUE(co_await waiter.join());

    auto quick = []() -> asio::awaitable<int> { co_return 3; }();
    auto done = co_await run_until_cancelled(CancellationToken(), std::move(quick));
    co_return std::pair{abandoned, done};
  }());
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace platform::async
