#pragma once
// The asynchronous runtime: one per process for the commands (the blob store builds its own).
//
// Shape: a `Runtime` owns one worker thread per logical processor, each running an I/O context of its
// own, and a blocking pool that grows lazily up to 512 threads. A spawned task stays on the worker it
// was placed on for its whole life: every resumption (a timer, a socket, a wake-up posted from another
// thread) runs on that worker, so a task and the tasks it hands work to do not bounce between cores,
// and the tasks of one worker never run concurrently with each other. Placement (see `Placement`):
// by default a task goes to the worker of the task that spawns it; from a thread that is no worker of
// this runtime (the main routine, a blocking job) tasks are spread round-robin, and a caller may ask
// for that spread, or for a given worker, explicitly. Work that is really parallel (many connections,
// many devices, several large files) is spawned with `Placement::spread()`; blocking work goes to the
// pool. Sockets belong to the executor of the task that owns them (`this_coro::executor`), and so do
// the real clock's timers, except where a context does no socket I/O: the main routine's context and,
// with `Options::timers_apart`, every worker. Their timers wait on one timer thread of the runtime
// (started on the first such timer), whose only work is to fire the waiter's wakeup. An I/O context
// that waits for a timer polls the system for I/O between every two handlers it runs, one system call
// per task resumption; without one it runs its queue back to back and sleeps on a condition variable.
//
// The workers start together on first need (the first spawn, or the first call to executor()), so a
// command that never spawns (`--version`, a usage error) starts none.
// The main routine of a command runs on the thread that calls `block_on` (the process's main thread),
// never on a worker: a synchronous step of the main routine blocks that thread, not the pool.
//
// Shutdown (explicit, or when the runtime is destroyed): the workers stop, so every task still pending
// is dropped at its current suspension point (its coroutine frame is destroyed and never resumed);
// blocking jobs that have not started are dropped, those already running are awaited until they return.
//
// Lifetimes: the runtime must outlive every object that refers to its executors (sockets, timers,
// primitives a task waits on). Join handles may outlive it: their tasks count as cancelled.
//
// Threads: workers and blocking threads are named "kestrune-worker" unless `Options::thread_name`
// names them; the main thread reports as "main". Workers and blocking threads run with a panic guard (see platform/error/panic.h), so a panic
// or an exception inside a task ends that task only; the main thread has none, so a panic in the main
// routine ends the process with status 101.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace platform::async {

class BlockingPool;
class Runtime;

// Where a spawned task runs (its worker, for its whole life).
class Placement {
 public:
  // The spawning thread's own worker; from a thread that is no worker of the runtime (the main
  // routine, a blocking job, another runtime's worker) the same as spread(). The default.
  static Placement here() noexcept { return Placement(Kind::Here, 0); }
  // The next worker in round-robin order, for work that should run in parallel.
  static Placement spread() noexcept { return Placement(Kind::Spread, 0); }
  // Worker `index` (taken modulo the number of workers running).
  static Placement worker(std::size_t index) noexcept { return Placement(Kind::Worker, index); }

  enum class Kind { Here, Spread, Worker };
  Kind kind() const noexcept { return kind_; }
  std::size_t index() const noexcept { return index_; }

 private:
  Placement(Kind kind, std::size_t index) noexcept : kind_(kind), index_(index) {}
  Kind kind_;
  std::size_t index_;
};

namespace detail {
class TaskCore;
bool launch(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> wrapper, Placement where);
// The same on `executor`: one of `rt`'s workers' executors, or an executor (a strand) running on one.
bool launch_on(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> wrapper, Executor executor);
// The executor a real timer for a waiter resuming on `waiter` waits on: the timer thread of the
// waiter's runtime when that context keeps its timers apart (see above; the thread starts here on
// first need), else `waiter` itself. What the timer runs on completion must be thread-safe. Any thread.
Executor timer_executor(const Executor& waiter);
}  // namespace detail

// The name of one thread: `name` is what panic reports and logs show (error::current_thread_name);
// the kernel keeps at most 15 bytes, so `kernel_name` is the form given to the system (empty: the
// first 15 bytes of `name`).
struct ThreadName {
  std::string name;
  std::string kernel_name;
};

class Runtime {
 public:
  struct Options {
    // 0: one worker per logical processor (std::thread::hardware_concurrency, at least 1).
    std::size_t worker_threads = 0;
    std::size_t max_blocking_threads = 512;
    // How long an idle blocking thread waits for a new job before it ends.
    std::chrono::milliseconds blocking_keep_alive{10'000};
    // Called once on every worker and blocking thread as it starts, before it runs anything; its result
    // names that thread. Empty: "kestrune-worker". May be called from several threads at once.
    std::function<ThreadName()> thread_name = nullptr;
    // True for a runtime whose tasks do no socket I/O (the blob store's): the timers of its tasks wait
    // on its timer thread, not on their worker's context (see above). Sockets still work there, at
    // the cost of that polling.
    bool timers_apart = false;
  };

  // Builds the runtime; its workers start on first need. Should the operating system then refuse
  // every worker thread, that is a panic "Failed building the Runtime: <its error text>"; with some
  // of them started the runtime runs on those. The result is never an error today: it stays a
  // Result for callers that handle one.
  static error::Result<std::unique_ptr<Runtime>> create(Options options);
  static error::Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `main` on the calling thread until it completes and returns its value, or rethrows what it
  // threw. Tasks it spawns run on the workers (spread, unless placed otherwise). Call from one thread at a time, not from a worker, and
  // not after shutdown(). The main routine's executor is this thread's own; its objects live until it
  // returns.
  template <class T>
  T block_on(asio::awaitable<T> main);

  // Stops the runtime as described above; the calling thread waits for running blocking jobs. Call
  // from outside the runtime (not from a worker or blocking thread). Idempotent.
  void shutdown();

  // True from the moment shutdown() begins.
  bool is_shutting_down() const noexcept;

  // The executor of the worker that `where` picks (for sockets and timers made outside a task, or
  // work posted to a worker). Starts the workers. Precondition: not shut down.
  Executor executor(Placement where) const;
  Executor executor() const { return executor(Placement::here()); }

  // `where` resolved now to the worker it picks, as Placement::worker(i): for placing several tasks
  // together (spread() resolved once puts them all on one worker). Starts the workers.
  // Precondition: not shut down.
  Placement resolve(Placement where) const;

  // Workers: the number wanted until they start, then the number running (fewer when the operating
  // system refused some threads).
  std::size_t worker_count() const noexcept;
  // The index of the calling thread's worker in this runtime; none on any other thread.
  std::optional<std::size_t> current_worker() const noexcept;
  BlockingPool& blocking_pool();

  // The runtime whose worker, blocking thread or `block_on` caller this thread is; null elsewhere.
  static Runtime* current() noexcept;

  // Makes `rt` the current runtime of this thread while alive.
  class Scope {
   public:
    explicit Scope(Runtime* rt) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Runtime* previous_;
  };

 private:
  struct Impl;
  explicit Runtime(Options options);
  void run_main(asio::awaitable<void> main);
  // Starts the workers unless they run already or shutdown has begun. Any thread.
  void start_workers() const;
  // The index of the worker that `where` picks. Precondition: the workers were started.
  std::size_t pick_worker(Placement where) const noexcept;
  friend bool detail::launch(Runtime& rt, std::shared_ptr<detail::TaskCore> core,
                             asio::awaitable<void> wrapper, Placement where);
  friend bool detail::launch_on(Runtime& rt, std::shared_ptr<detail::TaskCore> core,
                                asio::awaitable<void> wrapper, Executor executor);
  friend class detail::TaskCore;

  std::unique_ptr<Impl> impl_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> main) {
  if constexpr (std::is_void_v<T>) {
    run_main(std::move(main));
  } else {
    std::optional<T> out;
    // `out` outlives the routine: run_main returns only after it has completed or been destroyed.
    run_main([](asio::awaitable<T> m, std::optional<T>* slot) -> asio::awaitable<void> {
      slot->emplace(co_await std::move(m));
    }(std::move(main), &out));
    return std::move(*out);
  }
}

}  // namespace platform::async
