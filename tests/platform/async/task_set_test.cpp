#include "platform/async/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/select.h"
#include "platform/error/assert.h"

namespace platform::async {
namespace {

std::unique_ptr<Runtime> make_runtime(std::size_t workers) {
  return std::move(*Runtime::create({.worker_threads = workers}));
}

// Waits for its go signal, then gives the value sent, or fails in the way `how` says.
asio::awaitable<int> member(OneshotReceiver<int> go, int how) {
  auto v = co_await go.recv();
  if (how == 1) throw std::runtime_error("boom");
  if (how == 2) KESTRUNE_ASSERT(1 + 1 == 3, "arithmetic holds");
  co_return v.value_or(-1);
}

// Counts its destruction: a member's frame went away.
struct Flag {
  std::atomic<int>* n;
  ~Flag() { n->fetch_add(1); }
};

// A member aborted before its first step never runs its body: `started` counts those that ran.
std::atomic<int> started{0};

asio::awaitable<void> wait_forever(Receiver<int> rx, std::atomic<int>* dropped) {
  started.fetch_add(1);
  Flag flag{dropped};
  (void)co_await rx.recv();
}

void wait_for(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 500 && n.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(TaskSet, OutcomesComeInTheOrderMembersFinishOnBothPlacements) {
  for (bool on_executor : {false, true}) {
    SCOPED_TRACE(on_executor ? "spawn_on" : "spawn");
    auto rt = make_runtime(2);
    rt->block_on([](Runtime* rt, bool on_executor) -> asio::awaitable<void> {
      TaskSet<int> set;
      EXPECT_FALSE((co_await set.join_next()).has_value());  // empty: at once
      std::vector<OneshotSender<int>> go;
      for (int how : {0, 1, 2, 0}) {
        auto [tx, rx] = oneshot<int>();
        go.push_back(std::move(tx));
        if (on_executor) {
          set.spawn_on(*rt, rt->executor(Placement::worker(1)), member(std::move(rx), how));
        } else {
          set.spawn(*rt, member(std::move(rx), how), Placement::spread());
        }
      }
      EXPECT_EQ(set.size(), 4u);
      std::vector<std::string> seen;
      for (int i : {3, 1, 2, 0}) {
        (void)std::move(go[static_cast<std::size_t>(i)]).send(10 + i);
        auto out = co_await set.join_next();
        if (!out) {
          ADD_FAILURE() << "no outcome";
          co_return;
        }
        seen.push_back(out->has_value() ? std::to_string(**out) : out->error().message().substr(0, 11));
      }
      EXPECT_EQ(seen, (std::vector<std::string>{"13", "task failed", "task panick", "10"}));
      EXPECT_TRUE(set.empty());
      EXPECT_FALSE((co_await set.join_next()).has_value());
    }(rt.get(), on_executor));
  }
}

// Members spawned on a task's own executor run on that task's worker, interleaved at their waits.
TEST(TaskSet, MembersOnATasksExecutorStayOnItsWorkerAndInterleave) {
  auto rt = make_runtime(8);
  auto outcome = spawn(*rt, [](Runtime* rt) -> asio::awaitable<bool> {
    Executor mine = co_await asio::this_coro::executor;
    const auto worker = rt->current_worker();
    std::vector<int> trace;  // touched only on this worker
    bool same_worker = true;
    auto body = [](Runtime* rt, Executor ex, int who, std::vector<int>* trace, std::optional<std::size_t> worker,
                   bool* same) -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        if (rt->current_worker() != worker) *same = false;
        trace->push_back(who);
        co_await asio::post(ex, asio::use_awaitable);
      }
    };
    TaskSet<void> set;
    for (int who = 0; who < 8; ++who) set.spawn_on(mine, body(rt, mine, who, &trace, worker, &same_worker));
    while (auto out = co_await set.join_next()) EXPECT_TRUE(out->has_value());
    int switches = 0;
    for (std::size_t i = 1; i < trace.size(); ++i) switches += trace[i] != trace[i - 1];
    EXPECT_EQ(trace.size(), 160u);
    EXPECT_GT(switches, 8);
    co_return same_worker;
  }(rt.get()), Placement::spread());
  auto r = rt->block_on(outcome.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

// Aborts race members that finish on their own: destroying the set right after spawning, many times,
// with members on a given executor and members placed by the runtime.
TEST(TaskSet, DestroyingTheSetAbortsEveryMemberWhileOthersFinish) {
  auto rt = make_runtime(4);
  std::atomic<int> dropped{0};
  started = 0;
  std::vector<Sender<int>> keep;
  rt->block_on([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 50; ++round) {
      TaskSet<void> set;
      for (int i = 0; i < 4; ++i) {
        auto [tx, rx] = channel<int>(1);
        if (i % 2 == 0) (void)tx.try_send(1);  // this one finishes by itself, maybe before the abort
        keep.push_back(std::move(tx));
        if (i < 2) {
          set.spawn_on(*rt, rt->executor(Placement::worker(static_cast<std::size_t>(round))),
                       wait_forever(std::move(rx), &dropped));
        } else {
          set.spawn(*rt, wait_forever(std::move(rx), &dropped), Placement::spread());
        }
      }
      if (round == 0) (void)co_await set.join_next();  // one that ran to its end
      if (round % 5 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }());
  for (int i = 0; i < 500 && dropped.load() != started.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(dropped.load(), started.load());  // before the runtime's shutdown could drop them
}

TEST(TaskSet, IsASelectSourceReadyOnlyWithAFinishedMember) {
  auto rt = make_runtime(2);
  rt->block_on([](Runtime* rt) -> asio::awaitable<void> {
    TaskSet<int> set;
    auto [tx, rx] = oneshot<int>();
    set.spawn_on(*rt, rt->executor(Placement::worker(0)), member(std::move(rx), 0));
    auto ticks = channel<int>(4);
    (void)ticks.first.try_send(1);
    auto r = co_await select(set, ticks.second);
    EXPECT_EQ(r.index(), 1u);  // the running member does not make the set ready
    (void)std::move(tx).send(7);
    auto r2 = co_await select(set, ticks.second);
    EXPECT_EQ(r2.index(), 0u);
    if (r2.index() == 0) {
      auto& outcome = std::get<0>(r2);
      EXPECT_TRUE(outcome && outcome->has_value() && **outcome == 7);
    }
    EXPECT_TRUE(set.empty());
  }(rt.get()));
}

// The runtime's shutdown drops members still waiting and settles them as cancelled; a set that outlives
// the runtime is then destroyed without touching it.
TEST(TaskSet, ShutdownDropsWaitingMembersAndTheSetMayOutliveTheRuntime) {
  std::atomic<int> dropped{0};
  started = 0;
  TaskSet<void> set;
  auto keep = channel<int>(1);
  auto keep2 = channel<int>(1);
  {
    auto rt = make_runtime(2);
    rt->block_on([&]() -> asio::awaitable<void> {
      set.spawn_on(*rt, rt->executor(Placement::worker(1)), wait_forever(std::move(keep.second), &dropped));
      set.spawn(*rt, wait_forever(std::move(keep2.second), &dropped));
      co_return;
    }());
    wait_for(started, 2);
    EXPECT_EQ(dropped.load(), 0);
    rt->shutdown();
  }
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_EQ(set.size(), 2u);
  auto a = set.try_join_next();
  auto b = set.try_join_next();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(!a->has_value() && a->error().is_cancelled());
  EXPECT_TRUE(!b->has_value() && b->error().is_cancelled());
}

}  // namespace
}  // namespace platform::async
