#pragma once
// Spawning tasks on a runtime's workers, and the handle that joins them.
//
//   JoinHandle<int> h = spawn(compute());          // on Runtime::current()
//   Result<int, JoinError> r = co_await h.join();
//
// A task runs on one worker for its whole life (see `Placement` in runtime.h: by default the spawning
// task's worker, spread round-robin from elsewhere), with a panic guard: a panic, a failed
// assertion or an exception inside it ends only that task and becomes the `JoinError` of its handle.
// Dropping a handle detaches the task: it keeps running and its outcome is discarded; an
// `AbortOnDropHandle` aborts it instead.

#include <memory>
#include <optional>
#include <utility>

#include "platform/async/executor.h"
#include "platform/async/runtime.h"
#include "platform/async/task_core.h"
#include "platform/error/assert.h"

namespace platform::async {

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task and returns its value or why there is none. Once per handle. Resumes on the
  // caller's executor. Cancelling the wait throws operation_aborted in the caller and leaves the task
  // running; its outcome stays in the handle for a later join().
  asio::awaitable<error::Result<T, JoinError>> join() {
    auto state = state_;
    co_await detail::wait_ready(*state);
    co_return state->take_outcome();
  }

  // Any thread. Cancels the task at its current (or next) suspension point; its join then gives
  // `JoinErrorKind::Cancelled`, unless it finished first. No effect on a finished task.
  void abort() { state_->abort(); }
  bool is_finished() const { return state_->finished(); }

  // For `select`: ready once the task has finished; taking gives the outcome.
  detail::SelectSource& select_source() { return *state_; }
  error::Result<T, JoinError> select_take() { return state_->take_outcome(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// A join handle that aborts its task when destroyed (or assigned over), for an owner whose task must
// not outlive it.
template <class T>
class AbortOnDropHandle {
 public:
  explicit AbortOnDropHandle(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDropHandle(AbortOnDropHandle&& o) noexcept : handle_(std::move(o.handle_)) { o.handle_.reset(); }
  AbortOnDropHandle& operator=(AbortOnDropHandle&& o) noexcept {
    if (this != &o) {
      if (handle_) handle_->abort();
      handle_ = std::move(o.handle_);
      o.handle_.reset();
    }
    return *this;
  }
  ~AbortOnDropHandle() {
    if (handle_) handle_->abort();
  }

  void abort() {
    if (handle_) handle_->abort();
  }
  bool is_finished() const { return !handle_ || handle_->is_finished(); }

 private:
  std::optional<JoinHandle<T>> handle_;
};

// Starts `task` on the worker of `rt` that `where` picks and returns its handle. Once the runtime is
// shutting down the task does not start and counts as cancelled. The task's parameters and captures
// must own what it uses.
template <class T>
JoinHandle<T> spawn(Runtime& rt, asio::awaitable<T> task, Placement where = Placement::here()) {
  auto state = std::make_shared<detail::TaskState<T>>();
  if (!detail::launch(rt, state, detail::run_task_body<detail::TaskState<T>, T>(state, std::move(task)), where)) {
    state->set_outcome(tl::unexpected(JoinError::cancelled()));
  }
  return JoinHandle<T>(std::move(state));
}

// Same on the calling thread's current runtime. Precondition: there is one (a task, a blocking job,
// or the main routine of block_on).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task, Placement where = Placement::here()) {
  Runtime* rt = Runtime::current();
  KESTRUNE_ASSERT(rt != nullptr, "spawn needs a current runtime");
  return spawn(*rt, std::move(task), where);
}

}  // namespace platform::async
