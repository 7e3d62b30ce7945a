#pragma once
// A bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = channel<Command>(64);
//   co_await tx.send(cmd);                       // waits while the buffer is full
//   while (auto cmd = co_await rx.recv()) ...;   // nullopt once every sender is gone and all is read
//
// The channel ends when the last `Sender` is destroyed (or the receiver closes it); the receiver still
// gets every item sent before that, in order. Destroying the `Receiver` drops what it has not read and
// makes later sends fail with their value handed back. Senders are cheap copies; the receiver is one
// object used by one coroutine at a time. All calls are thread-safe.
//
// Cancellation: a cancelled recv() takes nothing (the item stays for the next recv), a cancelled
// send() enqueues nothing (its value is destroyed with the coroutine). Both resume on the caller's
// executor and throw operation_aborted when cancelled.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async/wakeup.h"
#include "platform/error/assert.h"
#include "platform/error/error.h"

namespace platform::async {

enum class TrySendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;  // handed back
};

// The receiver is gone or closed; the value is handed back.
template <class T>
struct SendError {
  T value;
};

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  // Receiving side: ready when an item is buffered or no more can come.
  struct RecvSide final : SelectSource {
    explicit RecvSide(ChannelState* s) : s(s) {}
    bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override {
      std::lock_guard lock(s->mu_);
      if (!s->queue_.empty() || s->ended_locked()) return true;
      s->recv_waiters_.add(w);
      return false;
    }
    void unwatch(const Wakeup& w) override {
      std::lock_guard lock(s->mu_);
      s->recv_waiters_.remove(w);
    }
    ChannelState* s;
  };
  // Sending side: ready when there is room or the receiver is gone.
  struct SendSide final : SelectSource {
    explicit SendSide(ChannelState* s) : s(s) {}
    bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override {
      std::lock_guard lock(s->mu_);
      if (!s->receiver_open_ || s->queue_.size() < s->capacity_) return true;
      s->send_waiters_.add(w);
      return false;
    }
    void unwatch(const Wakeup& w) override {
      std::lock_guard lock(s->mu_);
      s->send_waiters_.remove(w);
    }
    ChannelState* s;
  };

  error::Result<void, TrySendError<T>> try_send(T value) {
    Woken woken;
    std::lock_guard lock(mu_);
    if (!receiver_open_) return tl::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
    if (queue_.size() >= capacity_) {
      return tl::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
    }
    queue_.push_back(std::move(value));
    recv_waiters_.wake_all(woken);
    return {};
  }

  error::Result<T, TryRecvError> try_recv() {
    Woken woken;
    std::lock_guard lock(mu_);
    if (queue_.empty()) return tl::unexpected(ended_locked() ? TryRecvError::Closed : TryRecvError::Empty);
    T value = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.size() <= wake_senders_at_) send_waiters_.wake_all(woken);
    return value;
  }

  void wake_senders_at(std::size_t remaining) {
    std::lock_guard lock(mu_);
    wake_senders_at_ = remaining;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    Woken woken;
    std::lock_guard lock(mu_);
    if (--senders_ == 0) recv_waiters_.wake_all(woken);
  }
  void close() {
    Woken woken;
    std::lock_guard lock(mu_);
    receiver_open_ = false;
    send_waiters_.wake_all(woken);
    recv_waiters_.wake_all(woken);
  }
  void drop_receiver() {
    std::deque<T> unread;
    Woken woken;
    std::lock_guard lock(mu_);
    receiver_open_ = false;
    unread.swap(queue_);
    send_waiters_.wake_all(woken);
    // `unread` is destroyed after the lock is released (declared first).
  }
  bool receiver_open() const {
    std::lock_guard lock(mu_);
    return receiver_open_;
  }
  std::size_t len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Ready once the receiver is gone or closed (woken with the senders' waiters).
  struct ClosedSide final : SelectSource {
    explicit ClosedSide(ChannelState* s) : s(s) {}
    bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override {
      std::lock_guard lock(s->mu_);
      if (!s->receiver_open_) return true;
      s->send_waiters_.add(w);
      return false;
    }
    void unwatch(const Wakeup& w) override {
      std::lock_guard lock(s->mu_);
      s->send_waiters_.remove(w);
    }
    ChannelState* s;
  };

  RecvSide recv_side{this};
  SendSide send_side{this};
  ClosedSide closed_side{this};

 private:
  bool ended_locked() const { return senders_ == 0 || !receiver_open_; }

  mutable std::mutex mu_;
  std::deque<T> queue_;
  const std::size_t capacity_;
  std::size_t wake_senders_at_ = capacity_;  // wake waiting senders once at most this many remain
  std::size_t senders_ = 1;
  bool receiver_open_ = true;
  WaitList recv_waiters_;
  WaitList send_waiters_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender& operator=(const Sender& o) {
    Sender copy(o);
    std::swap(state_, copy.state_);
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    Sender dropped(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Enqueues at once, or fails with Full / Closed and hands the value back.
  error::Result<void, TrySendError<T>> try_send(T value) const { return state_->try_send(std::move(value)); }

  // Enqueues, waiting while the buffer is full. Fails with the value handed back once the receiver is
  // gone or closed. The sender object must outlive the wait.
  asio::awaitable<error::Result<void, SendError<T>>> send(T value) {
    auto state = state_;
    for (;;) {
      auto r = state->try_send(std::move(value));
      if (r) co_return error::Result<void, SendError<T>>{};
      if (r.error().kind == TrySendErrorKind::Closed) {
        co_return tl::unexpected(SendError<T>{std::move(r.error().value)});
      }
      value = std::move(r.error().value);
      co_await detail::wait_ready(state->send_side);
    }
  }

  // True once the receiver is gone or closed.
  bool is_closed() const { return !state_->receiver_open(); }

  // A `select` source that is ready once the receiver is gone or closed (it gives std::monostate), for
  // a producer that waits on something else meanwhile. Valid while the channel lives (it shares it).
  class Closed {
   public:
    explicit Closed(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    detail::SelectSource& select_source() { return state_->closed_side; }
    std::monostate select_take() { return {}; }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
  };
  Closed closed() const { return Closed(state_); }

  // For `select_index`: ready when a send would not wait (room, or the receiver is gone); nothing is
  // taken from it.
  detail::SelectSource& room_source() { return state_->send_side; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver dropped(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, waiting for one; nullopt once the channel has ended and everything sent is read.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      auto r = state->try_recv();
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == TryRecvError::Closed) co_return std::optional<T>();
      co_await detail::wait_ready(state->recv_side);
    }
  }

  error::Result<T, TryRecvError> try_recv() { return state_->try_recv(); }

  // The number of items buffered now (others may be sending meanwhile).
  std::size_t len() const { return state_->len(); }

  // Refuses further sends; what is buffered can still be received.
  void close() { state_->close(); }

  // A sender waiting for room is woken only once at most `remaining` items are left (from the
  // start: as soon as there is room). For a bulk stream whose two ends run on different threads: the
  // producer then refills in bursts, one wake-up per burst instead of one per item. A send that finds
  // room never waits, whatever the mark.
  void wake_senders_at(std::size_t remaining) { state_->wake_senders_at(remaining); }

  // For `select`: ready when recv() would not wait; taking gives what recv() would.
  detail::SelectSource& select_source() { return state_->recv_side; }
  std::optional<T> select_take() {
    auto r = state_->try_recv();
    if (r) return std::move(*r);
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel buffering at most `capacity` items. Precondition: capacity >= 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  KESTRUNE_ASSERT(capacity >= 1, "a channel buffers at least one item");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async
