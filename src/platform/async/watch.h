#pragma once
// A watch channel: one sender publishes the latest value of something, receivers see the newest
// version (intermediate versions may be skipped; nothing queues).
//
//   auto [tx, rx] = watch<State>(State::Idle);
//   tx.send(State::Busy);                          // version 1
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// Every value carries a version, counted from 0 for the initial value. A receiver remembers the last
// version it has seen; changed() waits for a newer one. Thread-safe; a receiver is used by one coroutine
// at a time. changed() resumes on the caller's executor; cancelling it marks nothing as seen and throws
// operation_aborted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/wakeup.h"

namespace platform::async {

namespace detail {

template <class T>
class WatchState {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  std::mutex mu;
  T value_;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver final : public detail::SelectSource {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.state_, o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  // A moved-from receiver is empty: it may only be destroyed.
  WatchReceiver(WatchReceiver&&) noexcept = default;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value_;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value_;
  }
  // Version of the latest value, and of the last one this receiver marked seen.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
  }
  std::uint64_t seen_version() const noexcept { return seen_; }

  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Waits for a version newer than the last seen and marks it seen: true. False when the sender is
  // gone and there is nothing newer.
  asio::awaitable<bool> changed() {
    for (;;) {
      if (auto r = poll_changed()) co_return *r;
      co_await detail::wait_ready(*this);
    }
  }

  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override {
    std::lock_guard lock(state_->mu);
    if (state_->version != seen_ || !state_->sender_alive) return true;
    state_->waiters.add(w);
    return false;
  }
  void unwatch(const detail::Wakeup& w) override {
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(w);
  }

  // For `select`: ready when changed() would not wait; taking gives what it would.
  detail::SelectSource& select_source() { return *this; }
  bool select_take() { return poll_changed().value_or(false); }

 private:
  std::optional<bool> poll_changed() {
    std::lock_guard lock(state_->mu);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (!state_->sender_alive) return false;
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    detail::Woken woken;
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
    state_->waiters.wake_all(woken);
  }

  // Publishes `value` as the next version and wakes the receivers. Returns false when no receiver is
  // alive (the value is still stored for later subscribers).
  bool send(T value) {
    std::optional<T> old;  // the replaced value is destroyed after the lock is released
    detail::Woken woken;
    std::lock_guard lock(state_->mu);
    old.emplace(std::exchange(state_->value_, std::move(value)));
    ++state_->version;
    state_->waiters.wake_all(woken);
    return state_->receivers > 0;
  }

  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value_;
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lock(state_->mu);
      v = state_->version;
    }
    return WatchReceiver<T>(state_, v);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// The receiver starts having seen the initial value (version 0).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace platform::async
