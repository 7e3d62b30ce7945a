#pragma once
// A set of tasks whose outcomes are taken one at a time, in the order the members finish.
//
//   TaskSet<void> tasks;
//   tasks.spawn(rt, import_file(path), Placement::spread());  // placed by the runtime
//   tasks.spawn_on(rt, actor_executor, run_command());          // on an executor the caller gives
//   while (auto outcome = co_await tasks.join_next()) report(*outcome);   // nullopt: the set is empty
//
// Every member is a task of the runtime, with the runtime's own task core: a panic, an assertion or an
// escaped exception ends that member only and becomes its `JoinError`; an abort cancels it at its
// current suspension point; the runtime's shutdown settles it as cancelled. A member's outcome is its
// value or that `JoinError`.
//
// Members spawned with `spawn_on` run on the given executor. Given the executor of a worker (a task's
// own `this_coro::executor`), they interleave with that task and with each other at their waits and
// never run on two threads at once.
//
// `size()` counts members whose outcome has not been taken yet (running, or finished and waiting).
// Destroying the set (or assigning over it) aborts every member still running; their outcomes are
// dropped. For `select`, the set is a source that is ready once a finished member's outcome waits (an
// empty set is never ready); taking gives that outcome.
//
// The set itself is used by one coroutine at a time; members finish on any thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/join_error.h"
#include "platform/async/runtime.h"
#include "platform/async/task_core.h"
#include "platform/async/wakeup.h"
#include "platform/error/assert.h"

namespace platform::async {

namespace detail {

template <class T>
class TaskSetCore final : public SelectSource {
 public:
  using Outcome = error::Result<T, JoinError>;

  bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override {
    std::lock_guard lock(mu_);
    if (!done_.empty()) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const Wakeup& w) override {
    std::lock_guard lock(mu_);
    waiters_.remove(w);
  }

  // A new member: counted, and kept for its abort until it finishes.
  void add(std::uint64_t id, std::shared_ptr<TaskCore> member) {
    std::lock_guard lock(mu_);
    ++pending_;
    members_.emplace(id, std::move(member));
  }
  std::uint64_t next_id() {
    std::lock_guard lock(mu_);
    return next_id_++;
  }

  // Called once per member, under the member's own lock.
  void finish(std::uint64_t id, Outcome outcome) {
    std::shared_ptr<TaskCore> member;  // released after the lock
    Woken woken;
    std::lock_guard lock(mu_);
    auto it = members_.find(id);
    if (it != members_.end()) {
      member = std::move(it->second);
      members_.erase(it);
    }
    if (closed_) return;
    done_.push_back(std::move(outcome));
    waiters_.wake_all(woken);
  }

  std::optional<Outcome> take() {
    std::lock_guard lock(mu_);
    if (done_.empty()) return std::nullopt;
    Outcome out = std::move(done_.front());
    done_.pop_front();
    --pending_;
    return out;
  }
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  void abort_running() {
    std::vector<std::shared_ptr<TaskCore>> members;
    {
      std::lock_guard lock(mu_);
      for (auto& kv : members_) members.push_back(kv.second);
    }
    for (auto& member : members) member->abort();
  }

  void close_and_abort_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<TaskCore>> members;
    std::deque<Outcome> done;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending_ = 0;
      members.swap(members_);
      done.swap(done_);
    }
    for (auto& [id, member] : members) member->abort();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Outcome> done_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskCore>> members_;
  WaitList waiters_;
  std::uint64_t next_id_ = 0;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

// The task core of one member: its outcome goes to the set instead of a join handle.
template <class T>
class TaskSetMember final : public TaskCore {
 public:
  TaskSetMember(std::shared_ptr<TaskSetCore<T>> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}

  void set_outcome(error::Result<T, JoinError> outcome) {
    finish([&] { set_->finish(id_, std::move(outcome)); });
  }
  void settle_cancelled() override { set_outcome(tl::unexpected(JoinError::cancelled())); }

 private:
  std::shared_ptr<TaskSetCore<T>> set_;
  std::uint64_t id_;
};

}  // namespace detail

template <class T>
class TaskSet {
 public:
  using Outcome = error::Result<T, JoinError>;

  TaskSet() : core_(std::make_shared<detail::TaskSetCore<T>>()) {}
  TaskSet(TaskSet&& o) noexcept : core_(std::exchange(o.core_, std::make_shared<detail::TaskSetCore<T>>())) {}
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      core_->close_and_abort_all();
      core_ = std::exchange(o.core_, std::make_shared<detail::TaskSetCore<T>>());
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { core_->close_and_abort_all(); }

  // Starts `task` on the worker of `rt` that `where` picks. Once the runtime is shutting down the
  // member does not start and counts as cancelled.
  void spawn(Runtime& rt, asio::awaitable<T> task, Placement where = Placement::here()) {
    auto [member, wrapper] = prepare(std::move(task));
    if (!detail::launch(rt, member, std::move(wrapper), where)) member->settle_cancelled();
  }
  // The same on the calling thread's current runtime.
  void spawn(asio::awaitable<T> task, Placement where = Placement::here()) {
    Runtime* rt = Runtime::current();
    KESTRUNE_ASSERT(rt != nullptr, "a task set spawns on a current runtime");
    spawn(*rt, std::move(task), where);
  }
  // Starts `task` on `executor`: a worker's executor of `rt` (or a strand running on one).
  void spawn_on(Runtime& rt, const Executor& executor, asio::awaitable<T> task) {
    auto [member, wrapper] = prepare(std::move(task));
    if (!detail::launch_on(rt, member, std::move(wrapper), executor)) member->settle_cancelled();
  }
  // The same on the calling thread's current runtime.
  void spawn_on(const Executor& executor, asio::awaitable<T> task) {
    Runtime* rt = Runtime::current();
    KESTRUNE_ASSERT(rt != nullptr, "a task set spawns on a current runtime");
    spawn_on(*rt, executor, std::move(task));
  }

  // Members whose outcome has not been taken yet.
  std::size_t size() const { return core_->pending(); }
  bool empty() const { return size() == 0; }

  // The outcome of the next member to finish, waiting for one; nullopt at once when the set is empty.
  // Resumes on the caller's executor; a cancelled wait takes nothing.
  asio::awaitable<std::optional<Outcome>> join_next() {
    auto core = core_;
    for (;;) {
      if (auto out = core->take()) co_return out;
      if (core->pending() == 0) co_return std::nullopt;
      co_await detail::wait_ready(*core);
    }
  }
  // An outcome already waiting, without waiting.
  std::optional<Outcome> try_join_next() { return core_->take(); }

  // Aborts every member still running; each one's outcome (cancelled, unless it finished first) still
  // comes through join_next once it has unwound.
  void abort() { core_->abort_running(); }

  // Aborts every member still running; their outcomes are dropped and the set is empty after.
  void abort_all() {
    core_->close_and_abort_all();
    core_ = std::make_shared<detail::TaskSetCore<T>>();
  }

  // For `select`.
  detail::SelectSource& select_source() { return *core_; }
  std::optional<Outcome> select_take() { return core_->take(); }

 private:
  std::pair<std::shared_ptr<detail::TaskSetMember<T>>, asio::awaitable<void>> prepare(asio::awaitable<T> task) {
    const std::uint64_t id = core_->next_id();
    auto member = std::make_shared<detail::TaskSetMember<T>>(core_, id);
    core_->add(id, member);
    auto wrapper = detail::run_task_body<detail::TaskSetMember<T>, T>(member, std::move(task));
    return {std::move(member), std::move(wrapper)};
  }

  std::shared_ptr<detail::TaskSetCore<T>> core_;
};

}  // namespace platform::async
