#pragma once
// Lets the work already queued on one worker run before a test looks at what did not happen.
//
//   auto waiter = spawn(rt, wait_for_x(), Placement::worker(0));
//   EXPECT_FALSE(rt.block_on(finished_after_turns(rt, waiter, 0)));   // it waits, it did not just lose a race
//
// A worker runs its tasks one turn at a time, in the order they were queued: a probe placed behind a
// task on the same worker, which hands its turn back `turns` times, sees that task only after it has
// run as far as it can without anything from outside (another worker, a socket, a timer).

#include <cstddef>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace test_support::async {

// Hands the calling task's turn back `turns` times on its own executor.
inline boost::asio::awaitable<void> give_turns(int turns) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) {
    auto pass = boost::asio::post(ex, boost::asio::use_awaitable);
    co_await std::move(pass);
  }
}

// Whether `task` has finished once a probe on worker `worker` (where `task` must run) has handed its
// turn back `turns` times. Call from outside the runtime's workers.
template <class T>
bool finished_after_turns(platform::async::Runtime& rt, const platform::async::JoinHandle<T>& task, std::size_t worker,
                          int turns = 64) {
  auto probe = platform::async::spawn(
      rt,
      [](const platform::async::JoinHandle<T>& t, int n) -> boost::asio::awaitable<bool> {
        auto pass = give_turns(n);
        co_await std::move(pass);
        co_return t.is_finished();
      }(task, turns),
      platform::async::Placement::worker(worker));
  auto join = probe.join();
  return rt.block_on(std::move(join)).value();
}

}  // namespace test_support::async
