#pragma once
// A bounded broadcast channel: every receiver gets every value sent after it subscribed, unless it
// falls more than `capacity` values behind; then it is told how many it missed and continues with the
// oldest value still kept.
//
//   auto [tx, rx] = broadcast<Event>(16);
//   auto r = co_await rx.recv();
//   if (!r && r.error().lagged()) log("missed", r.error().missed());
//
// Values are copied to each receiver. The channel ends when the last sender is gone; receivers still
// get what is kept for them. Thread-safe; a receiver is used by one coroutine at a time. recv()
// resumes on the caller's executor; a cancelled recv() takes nothing and throws operation_aborted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/wakeup.h"
#include "platform/error/assert.h"
#include "platform/error/error.h"

namespace platform::async {

class BroadcastRecvError {
 public:
  static BroadcastRecvError lagged_by(std::uint64_t n) { return BroadcastRecvError(n, false); }
  static BroadcastRecvError closed_error() { return BroadcastRecvError(0, true); }
  static BroadcastRecvError empty_error() { return BroadcastRecvError(0, false); }

  // The receiver fell behind: missed() values were overwritten before it read them. The next recv()
  // continues with the oldest value kept.
  bool lagged() const noexcept { return missed_ > 0; }
  std::uint64_t missed() const noexcept { return missed_; }
  // Every sender is gone and everything kept has been read.
  bool closed() const noexcept { return closed_; }
  // try_recv only: nothing to read yet.
  bool empty() const noexcept { return missed_ == 0 && !closed_; }

 private:
  BroadcastRecvError(std::uint64_t missed, bool closed) : missed_(missed), closed_(closed) {}
  std::uint64_t missed_;
  bool closed_;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> ring;          // the last `capacity` values
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class BroadcastReceiver final : public detail::SelectSource {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t cursor)
      : state_(std::move(s)), cursor_(cursor) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  // A receiver of every value sent from now on: it takes its position and counts itself in one
  // critical section, so a concurrent send is either before it (not seen) or after it (seen and
  // counted).
  struct FromNow {};
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, FromNow) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    cursor_ = state_->next_seq;
    ++state_->receivers;
  }
  // A copy continues from the same position.
  BroadcastReceiver(const BroadcastReceiver& o) : BroadcastReceiver(o.state_, o.cursor_) {}
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  // A moved-from receiver is empty: it may only be destroyed.
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  asio::awaitable<error::Result<T, BroadcastRecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || !r.error().empty()) co_return r;
      co_await detail::wait_ready(*this);
    }
  }

  error::Result<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    if (cursor_ < s.head_seq) {
      std::uint64_t missed = s.head_seq - cursor_;
      cursor_ = s.head_seq;
      return tl::unexpected(BroadcastRecvError::lagged_by(missed));
    }
    if (cursor_ < s.next_seq) return s.ring[static_cast<std::size_t>(cursor_++ - s.head_seq)];
    if (s.senders == 0) return tl::unexpected(BroadcastRecvError::closed_error());
    return tl::unexpected(BroadcastRecvError::empty_error());
  }

  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override {
    std::lock_guard lock(state_->mu);
    if (cursor_ < state_->next_seq || state_->senders == 0) return true;
    state_->waiters.add(w);
    return false;
  }
  void unwatch(const detail::Wakeup& w) override {
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(w);
  }

  detail::SelectSource& select_source() { return *this; }
  error::Result<T, BroadcastRecvError> select_take() { return try_recv(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  ~BroadcastSender() {
    if (!state_) return;
    detail::Woken woken;
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->waiters.wake_all(woken);
  }

  // Keeps `value` for every receiver (overwriting the oldest once `capacity` are kept) and returns how
  // many receivers there are. With no receiver the value is handed back instead.
  error::Result<std::size_t, T> send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    detail::Woken woken;
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    if (s.receivers == 0) return tl::unexpected(std::move(value));
    if (s.ring.size() == s.capacity) {
      overwritten.emplace(std::move(s.ring.front()));
      s.ring.pop_front();
      ++s.head_seq;
    }
    s.ring.push_back(std::move(value));
    ++s.next_seq;
    s.waiters.wake_all(woken);
    return s.receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    return BroadcastReceiver<T>(state_, typename BroadcastReceiver<T>::FromNow{});
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Precondition: capacity >= 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  KESTRUNE_ASSERT(capacity >= 1, "a broadcast channel keeps at least one value");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace platform::async
