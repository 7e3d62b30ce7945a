/*
 * Exercises how cancellation spreads through a tree of tokens and what it does to work tied to
 * one. The first two tests need no runtime: they cancel handles directly and read is_cancelled().
 * The others run coroutines on a Runtime, where run_until_cancelled races an operation against a
 * token and yields an empty optional when the token wins. The last test stages a shutdown by hand,
 * using shared atomic flags to learn how far the coroutines on the worker have come.
 */
#include "platform/async/cancellation_token.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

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
  // The child goes first, while the parent is still live, so the check on the parent can show that
  // cancellation does not travel upwards.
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
      // recv() has an optional of its own inside r: a closed channel would give a present r
      // holding an empty one, so an empty r means the token ended the wait.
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

// The token fires and the run's resumption is queued, but the runtime shuts down before it runs: the
// dropped run still ends the operation it was running (whose frame would otherwise stay parked on its
// wait, and keep all it owns, for good).
TEST(CancellationToken, ARunDroppedAtShutdownAfterItsTokenFiredEndsItsOperation) {
  auto rt = *Runtime::create({.worker_threads = 1});
  using Flag = std::shared_ptr<std::atomic<bool>>;
  const Flag parked = std::make_shared<std::atomic<bool>>(false);
  const Flag ended = std::make_shared<std::atomic<bool>>(false);
  const Flag blocking = std::make_shared<std::atomic<bool>>(false);
  const auto until = [](const Flag& f) {
    for (int i = 0; i < 10'000 && !f->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f->load();
  };
  CancellationToken token;
  auto [tx, rx] = channel<int>(1);
  auto op = [](Receiver<int> rx, Flag parked, Flag ended) -> asio::awaitable<void> {
    // Lives in the frame of op, so its destructor sets the flag when that frame is destroyed,
    // whether or not the receive completed.
    struct Ends {
      Flag flag;
      ~Ends() { flag->store(true); }
    } ends{std::move(ended)};
    auto recv = rx.recv();
    parked->store(true);
    (void)co_await std::move(recv);
  }(std::move(rx), parked, ended);
  auto run = [](CancellationToken token, asio::awaitable<void> op) -> asio::awaitable<void> {
    auto until_cancelled = run_until_cancelled(std::move(token), std::move(op));
    (void)co_await std::move(until_cancelled);
  }(token, std::move(op));
  spawn(*rt, std::move(run));
  ASSERT_TRUE(until(parked));
  // The only worker is held, so what the token wakes stays queued.
  std::promise<void> release;
  auto blocker = [](std::shared_future<void> go, Flag blocking) -> asio::awaitable<void> {
    blocking->store(true);
    go.wait();
    co_return;
  }(release.get_future().share(), blocking);
  // With one worker, the blocker can start only after the run has suspended, so seeing `blocking`
  // set also shows that the receive is really waiting.
  spawn(*rt, std::move(blocker));
  ASSERT_TRUE(until(blocking));
  token.cancel();
  std::thread stopper([&] { rt->shutdown(); });
  // Release the worker after shutdown has begun; otherwise it could run the queued resumption in
  // the normal way and the dropped case would go untested.
  for (int i = 0; i < 10'000 && !rt->is_shutting_down(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace platform::async
