#pragma once
// A task tracker: counts the tasks that were started under it, and lets an owner close it and wait
// until every tracked task has ended.
//
//   TaskTracker tracker;                        // copies share one tracker
//   if (auto token = tracker.track()) spawn(work(std::move(*token)));   // none once closed
//   tracker.close();
//   co_await tracker.wait();                    // once closed and the count is zero
//
// A `Token` counts one task while it lives (move it into the task). Thread-safe. `wait` resumes on the
// caller's executor; cancelled, it throws operation_aborted.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/wakeup.h"

namespace platform::async {

class TaskTracker {
  struct State final : detail::SelectSource {
    bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override {
      std::lock_guard lock(mu);
      if (closed && count == 0) return true;
      waiters.add(w);
      return false;
    }
    void unwatch(const detail::Wakeup& w) override {
      std::lock_guard lock(mu);
      waiters.remove(w);
    }
    std::mutex mu;
    std::size_t count = 0;
    bool closed = false;
    detail::WaitList waiters;
  };

 public:
  class Token {
   public:
    explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (!state_) return;
      detail::Woken woken;
      std::lock_guard lock(state_->mu);
      if (--state_->count == 0 && state_->closed) state_->waiters.wake_all(woken);
    }

   private:
    std::shared_ptr<State> state_;
  };

  TaskTracker() : state_(std::make_shared<State>()) {}

  // A token for one more task; none once the tracker is closed.
  std::optional<Token> track() const {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return std::nullopt;
    ++state_->count;
    return Token(state_);
  }
  // No task may be added from now on; waiters finish once the count is zero.
  void close() const {
    detail::Woken woken;
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    if (state_->count == 0) state_->waiters.wake_all(woken);
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t len() const {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }
  // Completes once the tracker is closed and every tracked task has ended.
  asio::awaitable<void> wait() const {
    auto s = state_;
    auto op = detail::wait_ready(*s);
    co_await std::move(op);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::async
