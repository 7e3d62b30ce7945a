#include "platform/async/runtime.h"

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.h"
#include "platform/async/channel.h"
#include "platform/async/timeout.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/spawn_blocking.h"
#include "platform/error/panic.h"
#include "support/async/virtual_clock.h"

namespace platform::async {
namespace {

std::unique_ptr<Runtime> make_runtime(Runtime::Options options = {}) {
  auto rt = Runtime::create(options);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A gate that blocking jobs wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Runtime, MainRoutineRunsOnCallerAndTasksOnNamedWorkers) {
  auto rt = make_runtime();
  EXPECT_GE(rt->worker_count(), 1u);
  auto caller = std::this_thread::get_id();
  auto [main_id, task_id, task_name, blocking_name] = rt->block_on([]() -> asio::awaitable<
      std::tuple<std::thread::id, std::thread::id, std::string, std::string>> {
    auto main_id = std::this_thread::get_id();
    auto h = spawn([]() -> asio::awaitable<std::pair<std::thread::id, std::string>> {
      co_return std::pair{std::this_thread::get_id(), thread_name()};
    }());
    auto task = co_await h.join();
    std::string blocking = co_await spawn_blocking([] { return thread_name(); });
    co_return std::tuple{main_id, task->first, task->second, blocking};
  }());
  EXPECT_EQ(main_id, caller);
  EXPECT_NE(task_id, caller);
  EXPECT_EQ(task_name, "kestrune-worker");
  EXPECT_EQ(blocking_name, "kestrune-worker");
  EXPECT_EQ(error::current_thread_name(), "main");
}

TEST(Runtime, ThreadNameOptionNamesEveryWorkerAndBlockingThread) {
  std::atomic<int> counter{0};
  Runtime::Options options;
  options.worker_threads = 2;
  options.thread_name = [&counter] {
    const int n = counter.fetch_add(1);
    return ThreadName{"a-rather-long-runtime-thread-" + std::to_string(n), "short-" + std::to_string(n)};
  };
  auto rt = make_runtime(options);
  using Names = std::pair<std::string, std::string>;  // (full, kernel)
  auto [task, blocking] = rt->block_on([]() -> asio::awaitable<std::pair<Names, Names>> {
    auto h = spawn([]() -> asio::awaitable<Names> { co_return Names{error::current_thread_name(), thread_name()}; }());
    auto task = co_await h.join();
    Names blocking = co_await spawn_blocking([] { return Names{error::current_thread_name(), thread_name()}; });
    co_return std::pair{*task, blocking};
  }());
  rt->shutdown();
  // Two workers and one blocking thread were named, each once, with distinct numbers.
  EXPECT_EQ(counter.load(), 3);
  std::set<std::string> fulls{task.first, blocking.first};
  EXPECT_EQ(fulls.size(), 2u);
  for (const auto& [full, kernel] : {task, blocking}) {
    ASSERT_EQ(full.rfind("a-rather-long-runtime-thread-", 0), 0u) << full;
    EXPECT_EQ(kernel, "short-" + full.substr(full.rfind('-') + 1));
  }
  // A kernel name longer than the system allows is cut, not refused.
  Runtime::Options long_kernel;
  long_kernel.worker_threads = 1;
  long_kernel.thread_name = [] { return ThreadName{"0123456789abcdefghij", ""}; };
  auto rt2 = make_runtime(long_kernel);
  auto names = rt2->block_on([]() -> asio::awaitable<Names> {
    auto h = spawn([]() -> asio::awaitable<Names> { co_return Names{error::current_thread_name(), thread_name()}; }());
    co_return *(co_await h.join());
  }());
  EXPECT_EQ(names.first, "0123456789abcdefghij");
  EXPECT_EQ(names.second, "0123456789abcde");
}

// The ids of this process's threads. A new thread is listed as soon as it is created; an ended one
// may stay listed for a moment after it was joined, so tests count the threads new since a snapshot.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

std::size_t threads_new_since(const std::set<std::string>& before) {
  std::size_t n = 0;
  for (const auto& id : thread_ids()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

TEST(Runtime, WorkersStartOnlyOnceSomethingNeedsThem) {
  auto before = thread_ids();
  auto rt = make_runtime({.worker_threads = 3});
  EXPECT_EQ(rt->worker_count(), 3u);
  // The main routine runs on the caller: nothing it does without spawning needs a worker.
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
  EXPECT_EQ(threads_new_since(before), 0u);

  auto caller = std::this_thread::get_id();
  auto ran_on = rt->block_on([]() -> asio::awaitable<std::thread::id> {
    auto h = spawn([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    co_return *(co_await h.join());
  }());
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(threads_new_since(before), 3u);
  rt->shutdown();
  while (threads_new_since(before) != 0) std::this_thread::yield();

  // Asking for the executor starts them too (sockets and timers on it need workers).
  before = thread_ids();
  auto other = make_runtime({.worker_threads = 2});
  Executor ex = other->executor();
  EXPECT_EQ(threads_new_since(before), 2u);
  std::atomic<bool> ran{false};
  asio::post(ex, [&] { ran = true; });
  while (!ran.load()) std::this_thread::yield();
  // A runtime shut down before it ever needed a worker ends cleanly.
  make_runtime()->shutdown();
}

TEST(Runtime, BlockOnRethrowsWhatTheMainRoutineThrew) {
  auto rt = make_runtime();
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("main failed");
    co_return;
  }()),
               std::runtime_error);
  // The runtime stays usable for another routine.
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(Runtime, BlockingPoolStartsThreadsOnlyOnDemandUpToItsMaximum) {
  auto rt = make_runtime({.max_blocking_threads = 2});
  EXPECT_EQ(rt->blocking_pool().thread_count(), 0u);
  auto default_rt = make_runtime();
  EXPECT_EQ(default_rt->blocking_pool().thread_count(), 0u);

  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rt->blocking_pool().submit([&] {
      gate.wait();
      ++done;
    }));
  }
  EXPECT_EQ(rt->blocking_pool().thread_count(), 2u);
  gate.open();
  while (done.load() != 5) std::this_thread::yield();
}

TEST(Runtime, IdleBlockingThreadsEndAfterTheKeepAlive) {
  auto rt = make_runtime({.blocking_keep_alive = std::chrono::milliseconds(0)});
  rt->block_on([]() -> asio::awaitable<void> { co_await spawn_blocking([] {}); }());
  while (rt->blocking_pool().thread_count() != 0) std::this_thread::yield();
  // A later job starts a fresh thread.
  EXPECT_EQ(rt->block_on(spawn_blocking(*rt, [] { return 3; })), 3);
}

// Destroyed with the task's frame; `resumed` tells whether the task ran past its suspension point.
struct Probe {
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> resumed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
};

TEST(Runtime, ShutdownAwaitsRunningBlockingJobsButDropsPendingTasks) {
  auto rt = make_runtime();
  Probe probe;
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_finished{false};
  Runtime* raw = rt.get();
  testing::VirtualClock clock;
  rt->block_on([](Probe probe, Runtime* rt, std::atomic<bool>* started, std::atomic<bool>* finished,
                  testing::VirtualClock* clock) -> asio::awaitable<void> {
    struct Frame {
      Probe p;
      ~Frame() { p.destroyed->store(true); }
    };
    // A task that waits an hour: pending at shutdown.
    spawn([](Probe p, testing::VirtualClock* clock) -> asio::awaitable<void> {
      Frame f{p};
      co_await sleep_for(*clock, std::chrono::hours(1));
      p.resumed->store(true);
    }(probe, clock));
    co_await clock->wait_for_timers(1);
    // A blocking job that is still running when the main routine returns; it ends only once shutdown
    // has begun, so shutdown returning before it would show.
    rt->blocking_pool().submit([rt, started, finished] {
      started->store(true);
      while (!rt->is_shutting_down()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished->store(true);
    });
    while (!started->load()) std::this_thread::yield();
    co_return;
  }(probe, raw, &job_started, &job_finished, &clock));
  EXPECT_FALSE(job_finished.load());
  rt->shutdown();
  EXPECT_TRUE(job_finished.load());
  EXPECT_TRUE(probe.destroyed->load());
  EXPECT_FALSE(probe.resumed->load());
}

// Waits that only the runtime's shutdown can end; some form reference cycles (a task waiting on a
// channel whose sender it holds itself), which must still be freed (LeakSanitizer checks).
asio::awaitable<void> wait_forever(int how, testing::VirtualClock* clock, std::atomic<bool>* waiting) {
  auto [tx, rx] = channel<int>(1);
  switch (how) {
    case 0:
      waiting->store(true);
      co_await rx.recv();
      break;
    case 1: {
      auto op = rx.recv();
      waiting->store(true);
      (void)co_await timeout(*clock, std::chrono::hours(1), std::move(op));
      break;
    }
    case 2: {
      auto other = spawn([](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
      waiting->store(true);
      (void)co_await other.join();
      break;
    }
    case 3: {  // a blocking job that returns only once shutdown has begun
      auto job = spawn_blocking([] {
        while (!Runtime::current()->is_shutting_down()) std::this_thread::yield();
      });
      waiting->store(true);
      (void)co_await timeout(*clock, std::chrono::hours(1), std::move(job));
      break;
    }
    case 5: {  // a timeout's child that holds both ends of the channel it waits on
      auto op = [](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<void> {
        (void)tx;  // held, never used: the channel stays open while the child waits on it
        co_await rx.recv();
      }(std::move(tx), std::move(rx));
      waiting->store(true);
      (void)co_await timeout(*clock, std::chrono::hours(1), std::move(op));
      break;
    }
    case 4: {  // a blocking job queued behind the pool's only, busy thread: shutdown drops it unrun
      auto job = spawn_blocking([] {});
      waiting->store(true);
      (void)co_await timeout(*clock, std::chrono::hours(1), std::move(job));
      break;
    }
  }
}

TEST(Runtime, ShutdownDropsPendingTasksWhereverTheyWait) {
  for (int how = 0; how < 6; ++how) {
    SCOPED_TRACE(how);
    testing::VirtualClock clock;
    auto rt = make_runtime({.max_blocking_threads = 1});
    // The pool's thread stays busy until the pool refuses work, that is until shutdown has dropped
    // the queue.
    BlockingPool& pool = rt->blocking_pool();
    if (how == 4) {
      pool.submit([&pool] {
        while (pool.submit([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    Probe probe;
    auto handle = rt->block_on([](int how, Probe probe, testing::VirtualClock* clock)
                                   -> asio::awaitable<JoinHandle<void>> {
      auto h = spawn([](int how, Probe p, testing::VirtualClock* clock) -> asio::awaitable<void> {
        struct Frame {
          Probe p;
          ~Frame() { p.destroyed->store(true); }
        } f{p};
        co_await wait_forever(how, clock, p.started.get());
        p.resumed->store(true);
      }(how, probe, clock));
      // The main thread is no worker: it may block until the task is about to wait (it then runs on
      // into the wait without starting anything that shutdown could refuse).
      while (!probe.started->load()) std::this_thread::yield();
      if (how == 1 || how >= 3) co_await clock->wait_for_timers(1);
      co_return h;
    }(how, probe, &clock));
    rt.reset();
    EXPECT_FALSE(probe.resumed->load());
    EXPECT_TRUE(probe.destroyed->load());
    EXPECT_TRUE(handle.is_finished());  // a handle may outlive its runtime: the task counts as cancelled
  }
}

TEST(Runtime, QueuedBlockingJobsAreDroppedAtShutdown) {
  auto rt = make_runtime({.max_blocking_threads = 1});
  std::atomic<bool> second_ran{false};
  auto token = std::make_shared<int>(0);
  BlockingPool& pool = rt->blocking_pool();
  // The only thread stays busy until the pool refuses work, that is until shutdown has dropped the queue.
  pool.submit([&pool] {
    while (pool.submit([] {})) std::this_thread::yield();
  });
  pool.submit([&second_ran, token] { second_ran = true; });
  rt->shutdown();
  EXPECT_FALSE(second_ran.load());
  EXPECT_EQ(token.use_count(), 1);  // the dropped job's captures are gone
  EXPECT_FALSE(pool.submit([] {}));
}


// Runs `body` in a child process whose user may not start one more thread or process (a user id of
// its own with a process limit of 1; only root can switch to one, elsewhere the test is skipped).
// Returns the child's exit status; a child still running after 20 s is killed and fails the test.
int run_unable_to_start_threads(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    const uid_t id = 61'234;  // a user with no other process on this machine
    rlimit one{1, 1};
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Runtime, ABlockingJobThatNoThreadCanRunFailsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user with a process limit";
  const int status = run_unable_to_start_threads([] {
    auto rt = make_runtime();
    // The pool refuses what it could never run, and says why.
    auto refused = rt->blocking_pool().submit([] {});
    if (refused || !refused.error().no_thread || refused.error().message.empty()) return 1;
    // The awaiter of spawn_blocking gets the runtime's start failure, at once.
    try {
      rt->block_on(spawn_blocking(*rt, [] { return 1; }));
      return 2;
    } catch (const error::Panic& p) {
      if (p.message().rfind("Failed building the Runtime: ", 0) != 0) return 3;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

namespace placement {

// Where one step of a task ran.
struct Seen {
  std::thread::id thread;
  std::optional<std::size_t> worker;
};

Seen here(const Runtime& rt) { return {std::this_thread::get_id(), rt.current_worker()}; }

asio::awaitable<Seen> where(Runtime* rt) { co_return here(*rt); }

// Spawns where() with `placement` and returns where it ran. (Awaited operations are named first:
// GCC 12 destroys temporaries of a co_await expression twice.)
asio::awaitable<Seen> spawned_where(Runtime* rt, Placement placement) {
  auto h = spawn(where(rt), placement);
  auto joined = h.join();
  auto r = co_await std::move(joined);
  co_return r.value();
}

// A task that records where it runs before and after waits of every kind that resume it from
// elsewhere: a channel item sent by a task on another worker, a blocking job, a real timer and a yield.
asio::awaitable<std::vector<Seen>> wander(Runtime* rt, Receiver<int> rx) {
  std::vector<Seen> seen{here(*rt)};
  auto recv = rx.recv();
  (void)co_await std::move(recv);
  seen.push_back(here(*rt));
  auto job = spawn_blocking([] {});
  co_await std::move(job);
  seen.push_back(here(*rt));
  auto nap = sleep_for(Clock::real(), std::chrono::milliseconds(1));
  co_await std::move(nap);
  seen.push_back(here(*rt));
  const Executor ex = co_await asio::this_coro::executor;
  auto yield = asio::post(ex, asio::use_awaitable);
  co_await std::move(yield);
  seen.push_back(here(*rt));
  co_return seen;
}

using Family = std::pair<Seen, std::vector<std::vector<Seen>>>;

asio::awaitable<Family> family(Runtime* rt) {
  Seen parent = here(*rt);
  std::vector<JoinHandle<std::vector<Seen>>> handles;
  std::vector<Sender<int>> senders;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = channel<int>(1);
    handles.push_back(spawn(wander(rt, std::move(rx))));
    senders.push_back(std::move(tx));
  }
  // The items come from a task on every other worker in turn.
  for (std::size_t i = 0; i < senders.size(); ++i) {
    auto other = spawn([](Sender<int> tx) -> asio::awaitable<void> {
      auto send = tx.send(1);
      (void)co_await std::move(send);
    }(senders[i]), Placement::worker(*rt->current_worker() + 1 + i));
    auto joined = other.join();
    (void)co_await std::move(joined);
  }
  std::vector<std::vector<Seen>> children;
  for (auto& h : handles) {
    auto joined = h.join();
    auto r = co_await std::move(joined);
    children.push_back(r.value());
  }
  co_return Family{parent, children};
}

TEST(RuntimePlacement, ATaskAndWhatItSpawnsStayOnOneWorker) {
  auto rt = make_runtime({.worker_threads = 4});
  auto [parent, children] = rt->block_on([](Runtime* rt) -> asio::awaitable<Family> {
    auto h = spawn(family(rt), Placement::spread());
    auto joined = h.join();
    auto r = co_await std::move(joined);
    co_return r.value();
  }(rt.get()));
  ASSERT_TRUE(parent.worker.has_value());
  ASSERT_EQ(children.size(), 3u);
  for (const auto& child : children) {
    ASSERT_EQ(child.size(), 5u);
    for (const auto& step : child) {
      EXPECT_EQ(step.thread, parent.thread);
      EXPECT_EQ(step.worker, parent.worker);
    }
  }
}

asio::awaitable<std::vector<Seen>> three_spread(Runtime* rt) {
  std::vector<Seen> out;
  for (int i = 0; i < 3; ++i) {
    auto one = spawned_where(rt, Placement::spread());
    out.push_back(co_await std::move(one));
  }
  co_return out;
}

TEST(RuntimePlacement, SpreadAndGivenWorkersUseEveryWorker) {
  auto rt = make_runtime({.worker_threads = 3});
  using Both = std::pair<std::vector<Seen>, std::vector<Seen>>;
  auto [spread, given] = rt->block_on([](Runtime* rt) -> asio::awaitable<Both> {
    std::vector<Seen> spread;
    std::vector<Seen> given;
    // From the main routine (no worker) the default spreads too; from a task, spread() must be asked for.
    for (int i = 0; i < 3; ++i) {
      auto one = spawned_where(rt, Placement::here());
      spread.push_back(co_await std::move(one));
    }
    auto from_task = spawn(three_spread(rt));
    auto joined = from_task.join();
    auto r = co_await std::move(joined);
    for (const auto& s : r.value()) spread.push_back(s);
    for (std::size_t i = 0; i < 4; ++i) {
      auto one = spawned_where(rt, Placement::worker(i));
      given.push_back(co_await std::move(one));
    }
    co_return Both{spread, given};
  }(rt.get()));
  ASSERT_EQ(spread.size(), 6u);
  ASSERT_EQ(given.size(), 4u);
  std::set<std::thread::id> from_main{spread[0].thread, spread[1].thread, spread[2].thread};
  std::set<std::thread::id> from_task{spread[3].thread, spread[4].thread, spread[5].thread};
  EXPECT_EQ(from_main.size(), 3u);
  EXPECT_EQ(from_task.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(given[i].worker, std::optional<std::size_t>(i));
  EXPECT_EQ(given[3].thread, given[0].thread);  // modulo the workers running
  EXPECT_FALSE(rt->current_worker().has_value());
  std::set<std::thread::id> all;
  for (const auto& s : given) all.insert(s.thread);
  EXPECT_EQ(all, from_main);
}

asio::awaitable<std::vector<Seen>> receive_twenty(Runtime* rt, Receiver<int> rx) {
  std::vector<Seen> seen{here(*rt)};
  for (int i = 0; i < 20; ++i) {
    auto recv = rx.recv();
    (void)co_await std::move(recv);
    seen.push_back(here(*rt));
  }
  co_return seen;
}

TEST(RuntimePlacement, WakeupFromAThreadOutsideResumesTheTaskOnItsWorker) {
  auto rt = make_runtime({.worker_threads = 2});
  auto [tx, rx] = channel<int>(1);
  std::thread outside;
  auto seen = rt->block_on([](Runtime* rt, Receiver<int> rx, Sender<int> tx, std::thread* outside)
                               -> asio::awaitable<std::vector<Seen>> {
    auto h = spawn(receive_twenty(rt, std::move(rx)), Placement::worker(1));
    *outside = std::thread([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 20; ++i)
        while (!tx.try_send(i)) std::this_thread::yield();
    });
    auto joined = h.join();
    auto r = co_await std::move(joined);
    co_return r.value();
  }(rt.get(), std::move(rx), std::move(tx), &outside));
  outside.join();
  ASSERT_EQ(seen.size(), 21u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.thread, seen[0].thread);
    EXPECT_EQ(s.worker, std::optional<std::size_t>(1));
  }
}

}  // namespace placement

// Where a real timer's completion runs, as the thread's kernel name, for a timer started on the
// calling coroutine's own executor.
asio::awaitable<std::string> timer_fires_on() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = oneshot<std::string>();
  auto sender = std::make_shared<std::optional<OneshotSender<std::string>>>(std::move(tx));
  auto timer = Clock::real().start_timer(Clock::real().now(), ex, [sender] {
    if (*sender) (void)std::move(**sender).send(thread_name());
  });
  auto recv = rx.recv();
  auto got = co_await std::move(recv);
  co_return got.value_or("");
}

TEST(RuntimeTimers, ContextsWithoutSocketsKeepTheirTimersOnTheTimerThread) {
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart);
    std::atomic<int> counter{0};
    Runtime::Options options;
    options.worker_threads = 1;
    options.timers_apart = apart;
    options.thread_name = [&counter] { return ThreadName{"t-" + std::to_string(counter.fetch_add(1)), ""}; };
    auto rt = make_runtime(options);
    using Seen3 = std::tuple<std::string, std::string, std::string>;  // (main's timer, task's timer, task)
    auto [main_timer, task_timer, task] = rt->block_on([]() -> asio::awaitable<Seen3> {
      auto first = timer_fires_on();
      auto on_main = co_await std::move(first);
      auto h = spawn([]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto second = timer_fires_on();
        auto fired = co_await std::move(second);
        // A plain sleep works wherever its timer waits.
        auto nap = sleep_for(Clock::real(), std::chrono::milliseconds(1));
        co_await std::move(nap);
        co_return std::pair{fired, thread_name()};
      }());
      auto join = h.join();
      auto joined = co_await std::move(join);
      co_return Seen3{on_main, joined->first, joined->second};
    }());
    rt->shutdown();
    // The main routine's timers never wait on its own context; a worker's do unless kept apart. The
    // timer thread is one of the runtime's threads, named like them.
    EXPECT_NE(main_timer, thread_name());
    EXPECT_EQ(main_timer.rfind("t-", 0), 0u) << main_timer;
    EXPECT_NE(main_timer, task);
    if (apart) {
      EXPECT_EQ(task_timer, main_timer);
    } else {
      EXPECT_EQ(task_timer, task);
    }
    EXPECT_EQ(counter.load(), 2);  // one worker and the timer thread
  }
}

TEST(RuntimeTimers, ShutdownDropsTasksWhoseTimersWaitApartWhetherDueOrNot) {
  // Timers due at once race the shutdown (their completions may be queued or running while the
  // contexts are emptied); far ones are cancelled. Neither may reach a context that is gone.
  for (int round = 0; round < 50; ++round) {
    auto rt = make_runtime({.worker_threads = 2, .timers_apart = true});
    std::atomic<int> started{0};
    std::atomic<int> destroyed{0};
    rt->block_on([](std::atomic<int>* started, std::atomic<int>* destroyed) -> asio::awaitable<void> {
      for (int i = 0; i < 8; ++i) {
        spawn([](std::atomic<int>* started, std::atomic<int>* destroyed, int i) -> asio::awaitable<void> {
          struct Frame {
            std::atomic<int>* d;
            ~Frame() { d->fetch_add(1); }
          } f{destroyed};
          started->fetch_add(1);
          const auto nap = i % 2 == 0 ? std::chrono::microseconds(50) : std::chrono::microseconds(std::chrono::hours(1));
          auto ex = co_await asio::this_coro::executor;
          for (;;) {
            auto sleep = sleep_for(Clock::real(), nap);
            co_await std::move(sleep);
            // A nap already over when looked at does not suspend: the other tasks get their turn.
            auto yield = asio::post(ex, asio::use_awaitable);
            co_await std::move(yield);
          }
        }(started, destroyed, i), Placement::spread());
      }
      // The main thread is no worker: it may block until every task runs.
      while (started->load() < 8) std::this_thread::yield();
      co_return;
    }(&started, &destroyed));
    rt.reset();
    EXPECT_EQ(destroyed.load(), 8);
  }
}

}  // namespace
}  // namespace platform::async
