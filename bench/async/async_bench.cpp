// The runtime's hand-over costs, each measured inside a task (the loop runs on a worker), with one
// worker and with one worker per core (the argument: workers, 0 for one per core):
//   SpawnJoin      spawn a task that returns at once and join it
//   PingPong       one round trip of an item between two tasks over two channels
//   OutsideWakeup  one round trip between a task and a plain thread outside the runtime (the thread
//                  sends with try_send and spins for the reply; the task is woken by the send)
//   MainYield      one resumption of the main routine through its own queue (a yield), after it has
//                  slept once on the real clock, as a command's main routine does before its transfer
// Real time per iteration is the figure; CPU time is the measuring task's thread only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace {

using namespace platform::async;

std::unique_ptr<Runtime> make(const benchmark::State& state) {
  return std::move(*Runtime::create({.worker_threads = static_cast<std::size_t>(state.range(0))}));
}

// Runs `body` as a task and waits for it. (Awaited operations are named first: GCC 12 destroys
// temporaries of a co_await expression twice.)
template <class Body>
void run_in_task(Runtime& rt, Body body) {
  rt.block_on([](Runtime* rt, Body body) -> asio::awaitable<void> {
    auto h = spawn(*rt, body());
    auto joined = h.join();
    (void)co_await std::move(joined);
  }(&rt, std::move(body)));
}

void BM_SpawnJoin(benchmark::State& state) {
  auto rt = make(state);
  run_in_task(*rt, [&state]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto h = spawn([]() -> asio::awaitable<int> { co_return 1; }());
      auto joined = h.join();
      benchmark::DoNotOptimize(co_await std::move(joined));
    }
  });
}
BENCHMARK(BM_SpawnJoin)->Arg(1)->Arg(0)->UseRealTime();

void BM_PingPong(benchmark::State& state) {
  auto rt = make(state);
  run_in_task(*rt, [&state]() -> asio::awaitable<void> {
    auto [ping_tx, ping_rx] = channel<int>(1);
    auto [pong_tx, pong_rx] = channel<int>(1);
    auto echo = spawn([](Receiver<int> rx, Sender<int> tx) -> asio::awaitable<void> {
      for (;;) {
        auto recv = rx.recv();
        auto v = co_await std::move(recv);
        if (!v) co_return;
        auto send = tx.send(*v);
        (void)co_await std::move(send);
      }
    }(std::move(ping_rx), std::move(pong_tx)));
    for (auto _ : state) {
      auto send = ping_tx.send(1);
      (void)co_await std::move(send);
      auto recv = pong_rx.recv();
      benchmark::DoNotOptimize(co_await std::move(recv));
    }
    { auto gone = std::move(ping_tx); }
    auto joined = echo.join();
    (void)co_await std::move(joined);
  });
}
BENCHMARK(BM_PingPong)->Arg(1)->Arg(0)->UseRealTime();

void BM_OutsideWakeup(benchmark::State& state) {
  auto rt = make(state);
  auto [to_task, task_rx] = channel<int>(1);
  std::atomic<int> replies{0};
  std::atomic<bool> stop{false};
  // The outside thread: one item, then it waits (spinning, so its own wake-up is not measured) for
  // the task's reply.
  std::thread outside([&, tx = std::move(to_task)]() mutable {
    int seen = 0;
    while (!stop.load(std::memory_order_acquire)) {
      if (!tx.try_send(1)) continue;
      while (replies.load(std::memory_order_acquire) == seen && !stop.load(std::memory_order_acquire)) {
      }
      ++seen;
    }
  });
  run_in_task(*rt, [&state, &replies, &stop, rx = std::move(task_rx)]() mutable -> asio::awaitable<void> {
    for (auto _ : state) {
      auto recv = rx.recv();
      benchmark::DoNotOptimize(co_await std::move(recv));
      replies.fetch_add(1, std::memory_order_release);
    }
    stop.store(true, std::memory_order_release);
  });
  outside.join();
}
BENCHMARK(BM_OutsideWakeup)->Arg(1)->Arg(0)->UseRealTime();

void BM_MainYield(benchmark::State& state) {
  auto rt = make(state);
  rt->block_on([](benchmark::State* state) -> asio::awaitable<void> {
    auto nap = sleep_for(Clock::real(), std::chrono::microseconds(1));
    co_await std::move(nap);
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : *state) {
      auto yield = asio::post(ex, asio::use_awaitable);
      co_await std::move(yield);
    }
  }(&state));
}
BENCHMARK(BM_MainYield)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
