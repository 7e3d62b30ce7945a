#pragma once
// The runtime's pool of threads for blocking work (file scans, SQLite, blocking HTTP).
//
// Threads are started lazily, one whenever a job is queued and no idle thread can take it, up to a
// maximum; nothing is started up front. A thread that has been idle for the keep-alive period ends.
// Threads run with a panic guard, so a panic inside a job unwinds into the job's own error handling
// instead of ending the process. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace platform::async {

class Runtime;

class BlockingPool {
 public:
  using Job = std::function<void()>;

  // `owner` becomes `Runtime::current()` on the pool's threads (may be null). `name_thread` runs first
  // on every thread the pool starts.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, Runtime* owner,
               std::function<void()> name_thread);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Why submit() refused a job (it was dropped unrun).
  struct Refused {
    // False: shutdown has begun. True: no pool thread runs and the operating system refused to start
    // one, so nobody would ever run the job; `message` holds the system's error text.
    bool no_thread = false;
    std::string message;
  };

  // Queues `job`, or refuses it (and drops it) once shutdown has begun or when no thread could ever
  // run it. A queued job waits only for a thread that runs now or was started for it. A job must not
  // throw (spawn_blocking wraps user functions so that it cannot): an escaping panic or exception is
  // reported like a panic on an unguarded thread and ends the process with status 101.
  tl::expected<void, Refused> submit(Job job);

  // Stops taking jobs, drops the queued jobs that no thread has started, and waits until every running
  // job has returned and every thread has ended. Idempotent.
  void shutdown();

  // Threads alive now (running a job or idle).
  std::size_t thread_count() const;

 private:
  void run_thread();
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  Runtime* const owner_;
  const std::function<void()> name_thread_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
};

}  // namespace platform::async
