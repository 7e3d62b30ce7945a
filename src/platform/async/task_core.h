#pragma once
// The shared state of one spawned task, between the task, its join handle and the runtime
// (internal to platform::async; users see `JoinHandle`).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>

#include "platform/async/executor.h"
#include "platform/async/join_error.h"
#include "platform/async/wakeup.h"
#include "platform/error/panic.h"

namespace platform::async {
class Runtime;
class Placement;
}

namespace platform::async::detail {

class TaskCore : public SelectSource, public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore() = default;
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Ready once the task has finished.
  bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override;
  void unwatch(const Wakeup& w) override;

  // Any thread. Requests terminal cancellation of the task on its worker; a task that has not started
  // yet never runs its body.
  void abort();
  bool aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }
  bool finished() const;

  // For the runtime's shutdown, while no worker runs: cancels the task's current wait at once and
  // settles its outcome as cancelled, releasing its executor before the worker's context goes.
  void cancel_for_shutdown();
  virtual void settle_cancelled() = 0;

 protected:
  // Marks the task finished (first call only; returns false after) and wakes the joiners. `store` runs
  // under the lock before the wake, to move the outcome in.
  template <class Store>
  bool finish(Store&& store) {
    {
      Woken woken;
      Executor executor;  // released outside the lock too
      std::lock_guard lock(mu_);
      if (finished_) return false;
      store();
      finished_ = true;
      executor = std::move(executor_);
      executor_ = Executor{};
      waiters_.wake_all(woken);
    }
    on_finished();
    return true;
  }
  mutable std::mutex mu_;

 private:
  friend bool launch(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> wrapper, Placement where);
  friend bool launch_on(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> wrapper,
                        Executor executor);
  void on_finished();

  bool finished_ = false;
  WaitList waiters_;
  std::atomic<bool> aborted_{false};
  Executor executor_;  // the task's worker
  Runtime* runtime_ = nullptr;
  asio::cancellation_signal signal_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  void set_outcome(error::Result<T, JoinError> outcome) {
    finish([&] { outcome_.emplace(std::move(outcome)); });
  }
  void settle_cancelled() override { set_outcome(tl::unexpected(JoinError::cancelled())); }
  // Precondition: finished; once.
  error::Result<T, JoinError> take_outcome() {
    std::lock_guard lock(mu_);
    error::Result<T, JoinError> out = std::move(*outcome_);
    return out;
  }

 private:
  std::optional<error::Result<T, JoinError>> outcome_;
};

// The body of every spawned task: runs `body` and hands its value, or the `JoinError` that took its
// place, to `state` (a task core with `set_outcome(Result<T, JoinError>)`). A task aborted before it
// first runs never starts its body; a frame destroyed before the body ends (runtime shutdown) leaves
// the task cancelled.
template <class State, class T>
asio::awaitable<void> run_task_body(std::shared_ptr<State> state, asio::awaitable<T> body) {
  struct Dropped {
    State* s;
    ~Dropped() { s->set_outcome(tl::unexpected(JoinError::cancelled())); }
  } dropped{state.get()};
  if (state->aborted()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->set_outcome({});
    } else {
      state->set_outcome(co_await std::move(body));
    }
  } catch (const error::Panic& p) {
    state->set_outcome(tl::unexpected(JoinError::panicked(p)));
  } catch (...) {
    state->set_outcome(tl::unexpected(state->aborted() ? JoinError::cancelled()
                                                       : JoinError::failed(std::current_exception())));
  }
}

}  // namespace platform::async::detail
