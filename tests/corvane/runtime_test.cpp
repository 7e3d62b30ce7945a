/*
 * Checks how the QUIC runtime wrapper tracks, numbers, labels and cancels the tasks it spawns,
 * using a real async runtime with two workers. Each test spawns coroutines, closes the task
 * tracker and waits for it to drain; the close has to come first, because an open tracker does not
 * count as finished even when it is empty. Results come back through captured log events, a shared
 * flag and channels.
 */
#include "corvane/runtime.h"

#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "platform/async/channel.h"
#include "platform/async/oneshot.h"
#include "platform/async/timeout.h"
#include "support/log/captured_log.h"

namespace corvane {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
using platform::log::Level;
using test_support::CapturedLog;
using namespace std::chrono_literals;

struct RuntimeTest : ::testing::Test {
  // Members initialise in declaration order, and quic_rt is built from both rt and key, so it must
  // stay last.
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  SecretKey key = SecretKey::generate();
  std::shared_ptr<Runtime> quic_rt = Runtime::create(key.public_key(), *rt);
  // A destructor body runs before the members are destroyed, so the workers stop while quic_rt and
  // key still exist.
  ~RuntimeTest() override { rt->shutdown(); }

  // Waits (on the real clock, bounded) until the tracker is closed and empty.
  bool drained() {
    // If 5 s pass first, the timeout result converts to false, so a stuck task fails the test
    // instead of hanging it.
    return static_cast<bool>(rt->block_on(async::timeout(async::Clock::real(), 5s, quic_rt->tasks().wait())));
  }
};

TEST_F(RuntimeTest, AfterTheTrackerIsClosedASpawnNeverRunsAndLogsOnce) {
  CapturedLog log("corvane::runtime=debug");
  quic_rt->tasks().close();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The flag is a parameter, not a capture: parameters are moved into the coroutine frame, while
  // captures would die with this temporary lambda.
  quic_rt->spawn([](std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
    ran->store(true);
    co_return;
  }(ran), async::Placement::here());
  ASSERT_TRUE(drained());
  EXPECT_FALSE(ran->load());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].message, "runtime closed, dropping spawned task");
  EXPECT_EQ(events[0].field("me"), key.public_key().short_text());
}

TEST_F(RuntimeTest, TasksCarryTaskIdsInSpawnOrderInTheirSpan) {
  CapturedLog log("trace");
  for (int i = 0; i < 3; ++i)
    quic_rt->spawn([]() -> asio::awaitable<void> {
      // Logged after a suspension too: the span follows the task.
      auto yield = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Resuming through the executor's queue is what would expose a span tied to the first run of
      // the body only.
      co_await std::move(yield);
      KESTRUNE_INFO("test", "inside");
    }(), async::Placement::here());
  quic_rt->tasks().close();
  ASSERT_TRUE(drained());
  std::vector<std::string> lines;
  for (const auto& e : log.events())
    if (e.message == "inside") {
      EXPECT_EQ(e.spans, std::vector<std::string>{"runtime"});
      lines.push_back(e.line);
    }
  ASSERT_EQ(lines.size(), 3u);
  const std::string me = "me=" + key.public_key().short_text();
  std::set<std::string> ids;
  for (const auto& line : lines) {
    EXPECT_NE(line.find(me), std::string::npos) << line;
    const auto at = line.find("task_id=");
    ASSERT_NE(at, std::string::npos) << line;
    // Cuts from "task_id=" up to the span's closing brace, so "task_id=2}" yields "task_id=2". The
    // set drops duplicates and ignores the order in which the tasks logged.
    ids.insert(line.substr(at, line.find('}', at) - at));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"task_id=0", "task_id=1", "task_id=2"}));
  // Ids 0, 1 and 2 are used up, so the counter stands at 3, the next id.
  EXPECT_NE(quic_rt->debug_text(false).find("task_counter: 3"), std::string::npos) << quic_rt->debug_text(false);
}

TEST_F(RuntimeTest, CancellingTheTokenEndsATaskWaitingForeverAndTheCountReturnsToZero) {
  auto [tx, rx] = async::channel<int>(1);
  auto started = async::oneshot<std::monostate>();
  quic_rt->spawn([](async::Receiver<int> rx, async::OneshotSender<std::monostate> started) -> asio::awaitable<void> {
    (void)std::move(started).send({});
    auto op = rx.recv();
    (void)co_await std::move(op);  // nothing is ever sent
  }(std::move(rx), std::move(started.first)), async::Placement::here());
  (void)rt->block_on(started.second.recv());
  // The oneshot above has shown that the body is running, so this 1 is a live task.
  EXPECT_EQ(quic_rt->tasks().len(), 1u);
  // tx stays in scope until the end, so the cancelled token, not a vanished sender, ends the wait.
  quic_rt->cancel().cancel();
  quic_rt->tasks().close();
  ASSERT_TRUE(drained());
  EXPECT_EQ(quic_rt->tasks().len(), 0u);
  (void)tx;
}

TEST_F(RuntimeTest, TheCloseWaitsForEveryTrackedTask) {
  auto [tx, rx] = async::channel<int>(1);
  quic_rt->spawn([](async::Receiver<int> rx) -> asio::awaitable<void> {
    auto op = rx.recv();
    (void)co_await std::move(op);
  }(std::move(rx)), async::Placement::here());
  quic_rt->tasks().close();
  // The task is still receiving, so the 50 ms timeout must win. The value sent next lets the task
  // return and the same wait succeed.
  EXPECT_FALSE(rt->block_on(async::timeout(async::Clock::real(), 50ms, quic_rt->tasks().wait())));
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(drained());
}

}  // namespace
}  // namespace corvane
