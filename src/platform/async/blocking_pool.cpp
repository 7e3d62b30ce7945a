#include "platform/async/blocking_pool.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <utility>

#include "platform/async/runtime.h"
#include "platform/error/panic.h"

namespace platform::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, Runtime* owner,
                           std::function<void()> name_thread)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      owner_(owner),
      name_thread_(std::move(name_thread)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  exited_.clear();
}

tl::expected<void, BlockingPool::Refused> BlockingPool::submit(Job job) {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return tl::unexpected(Refused{});
    reap_locked(finished);
    if (idle_ >= queue_.size() + 1 || threads_.size() >= max_threads_) {
      // An idle thread takes it, or the busy ones do once they are done.
      queue_.push_back(std::move(job));
      work_cv_.notify_one();
    } else {
      try {
        std::thread t([this] { run_thread(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
        queue_.push_back(std::move(job));
      } catch (const std::system_error& e) {
        if (threads_.empty()) {
          // No thread runs and none can start: queued, the job would wait forever.
          lock.unlock();
          for (auto& t : finished) t.join();
          job = nullptr;  // its captures die outside the lock
          return tl::unexpected(Refused{true, e.what()});
        }
        // A running thread takes it once it is done with its job.
        queue_.push_back(std::move(job));
        work_cv_.notify_one();
      }
    }
  }
  for (auto& t : finished) t.join();
  return {};
}

void BlockingPool::run_thread() {
  if (name_thread_) {
    name_thread_();
  } else {
    pthread_setname_np(pthread_self(), "kestrune-worker");
  }
  platform::error::PanicGuard guard;
  Runtime::Scope scope(owner_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // spawn_blocking catches everything inside its jobs; a raw job that throws is a bug.
      try {
        job();
      } catch (const platform::error::Panic& p) {
        platform::error::report_panic_and_exit(p.message(), p.where());
      } catch (const std::exception& e) {
        platform::error::report_panic_and_exit(std::string("unexpected exception in a blocking job: ") + e.what(),
                                               platform::error::Location::current());
      }
      job = nullptr;  // the job's captures die outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lock, keep_alive_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;
  }
  exited_.push_back(std::this_thread::get_id());
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::unordered_map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    exited_.clear();
    work_cv_.notify_all();
  }
  dropped.clear();
  for (auto& [id, t] : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size() - exited_.size();
}

}  // namespace platform::async
