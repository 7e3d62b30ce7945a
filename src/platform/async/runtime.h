#pragma once
// The asynchronous runtime: one per process for the commands (the blob store builds its own).
//
// A `Runtime` owns an I/O context run by one worker thread per logical processor, on which spawned
// tasks run (each on a strand of its own), and a blocking pool that grows lazily up to 512 threads.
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
// Threads: workers and blocking threads are named "kestrune-worker"; the main thread reports as
// "main". Workers and blocking threads run with a panic guard (see platform/error/panic.h), so a panic
// or an exception inside a task ends that task only; the main thread has none, so a panic in the main
// routine ends the process with status 101.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace platform::async {

class BlockingPool;
class Runtime;

namespace detail {
class TaskCore;
bool launch(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> wrapper);
}  // namespace detail

class Runtime {
 public:
  struct Options {
    // 0: one worker per logical processor (std::thread::hardware_concurrency, at least 1).
    std::size_t worker_threads = 0;
    std::size_t max_blocking_threads = 512;
    // How long an idle blocking thread waits for a new job before it ends.
    std::chrono::milliseconds blocking_keep_alive{10'000};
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
  // threw. Tasks it spawns run on the workers. Call from one thread at a time, not from a worker, and
  // not after shutdown(). The main routine's executor is this thread's own; its objects live until it
  // returns.
  template <class T>
  T block_on(asio::awaitable<T> main);

  // Stops the runtime as described above; the calling thread waits for running blocking jobs. Call
  // from outside the runtime (not from a worker or blocking thread). Idempotent.
  void shutdown();

  // True from the moment shutdown() begins.
  bool is_shutting_down() const noexcept;

  // The worker pool's executor (sockets and timers of tasks). Precondition: not shut down.
  Executor executor() const;

  std::size_t worker_count() const noexcept;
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
  friend bool detail::launch(Runtime& rt, std::shared_ptr<detail::TaskCore> core,
                             asio::awaitable<void> wrapper);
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
