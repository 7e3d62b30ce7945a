#pragma once
// An asynchronous mutex around a value: `try_lock` never waits, `lock` waits for the holder to let
// go, and the guard is an owning handle that may move into a task and be released there.
//
//   AsyncMutex<Client> client(Client{});           // copies share one mutex
//   if (auto guard = client.try_lock()) spawn(run(std::move(*guard)));
//   ...
//   auto guard = co_await client.lock();
//
// Thread-safe. `lock` resumes on the caller's executor; cancelled, it takes nothing and throws
// operation_aborted. Waiters are not queued in order: whoever looks first after a release gets it.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/wakeup.h"
#include "platform/error/assert.h"

namespace platform::async {

template <class T>
class AsyncMutex {
  struct State final : detail::SelectSource {
    explicit State(T v) : value(std::move(v)) {}
    bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override {
      std::lock_guard lock(mu);
      if (!held) return true;
      waiters.add(w);
      return false;
    }
    void unwatch(const detail::Wakeup& w) override {
      std::lock_guard lock(mu);
      waiters.remove(w);
    }
    bool try_take() {
      std::lock_guard lock(mu);
      if (held) return false;
      held = true;
      return true;
    }
    void release() {
      detail::Woken woken;
      std::lock_guard lock(mu);
      held = false;
      waiters.wake_all(woken);
    }
    std::mutex mu;
    bool held = false;
    detail::WaitList waiters;
    T value;
  };

 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    // Releases now (once); the guard is empty after.
    void unlock() {
      if (auto s = std::exchange(state_, nullptr)) s->release();
    }
    bool holds() const noexcept { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  explicit AsyncMutex(T value) : state_(std::make_shared<State>(std::move(value))) {}

  std::optional<Guard> try_lock() const {
    if (!state_->try_take()) return std::nullopt;
    return Guard(state_);
  }

  asio::awaitable<Guard> lock() const {
    auto s = state_;
    for (;;) {
      if (s->try_take()) co_return Guard(s);
      co_await detail::wait_ready(*s);
    }
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mu);
    return state_->held;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::async
