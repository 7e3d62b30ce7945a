/*
 * Shows that a CtrlC object replaces the default SIGINT action while it exists and gives it back
 * once destroyed.
 */
#include "platform/async/ctrl_c.h"

#include <csignal>

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "platform/async/channel.h"

namespace platform::async {
namespace {

bool sigint_is_default() {
  struct sigaction current {};
  // A null new action makes this a pure query.
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(CtrlC, IsCaughtOnlyWhileSomeoneWaitsForIt) {
  ASSERT_TRUE(sigint_is_default());
  auto rt = *Runtime::create();
  auto index = rt->block_on([]() -> asio::awaitable<std::size_t> {
    auto [tx, rx] = channel<int>(1);
    CtrlC ctrl_c(co_await asio::this_coro::executor);
    EXPECT_FALSE(sigint_is_default());
    std::raise(SIGINT);  // would end the test process were it not armed
    // Nothing is sent and tx stays alive, so rx is not ready; index 1 is ctrl_c, the second
    // argument.
    auto r = co_await select(rx, ctrl_c);
    EXPECT_TRUE(ctrl_c.received());
    co_return r.index();
  }());
  EXPECT_EQ(index, 1u);
  EXPECT_TRUE(sigint_is_default());
}

}  // namespace
}  // namespace platform::async
