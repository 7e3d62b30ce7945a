#pragma once
// A one-shot channel: one value from one sender to one receiver (the reply slot of a command).
//
//   auto [reply_tx, reply_rx] = oneshot<Result<Info>>();
//   co_await commands.send(GetInfo{std::move(reply_tx)});
//   std::optional<Result<Info>> info = co_await reply_rx.recv();   // nullopt: dropped unanswered
//
// Thread-safe. recv() resumes on the caller's executor; a cancelled recv() takes nothing and throws
// operation_aborted.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/channel.h"
#include "platform/async/wakeup.h"
#include "platform/error/error.h"

namespace platform::async {

namespace detail {

template <class T>
class OneshotState final : public SelectSource {
 public:
  bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override {
    std::lock_guard lock(mu_);
    if (value_ || !sender_alive_) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const Wakeup& w) override {
    std::lock_guard lock(mu_);
    waiters_.remove(w);
  }

  error::Result<void, T> send(T value) {
    Woken woken;
    std::lock_guard lock(mu_);
    if (!receiver_alive_) return tl::unexpected(std::move(value));
    value_.emplace(std::move(value));
    waiters_.wake_all(woken);
    return {};
  }
  void drop_sender() {
    Woken woken;
    std::lock_guard lock(mu_);
    sender_alive_ = false;
    waiters_.wake_all(woken);
  }
  void drop_receiver() {
    std::optional<T> unread;
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    unread.swap(value_);
  }
  bool receiver_alive() const {
    std::lock_guard lock(mu_);
    return receiver_alive_;
  }
  error::Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(mu_);
    if (value_) {
      T v = std::move(*value_);
      value_.reset();
      sender_alive_ = false;  // a one-shot carries one value: it has ended
      return v;
    }
    return tl::unexpected(sender_alive_ ? TryRecvError::Empty : TryRecvError::Closed);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    OneshotSender dropped(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Delivers the value and uses the sender up. Fails, handing the value back, when the receiver is gone.
  error::Result<void, T> send(T value) && {
    auto state = std::move(state_);
    auto r = state->send(std::move(value));
    state->drop_sender();
    return r;
  }

  // True once the receiver is gone (nobody wants the answer any more).
  bool is_closed() const { return !state_->receiver_alive(); }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    OneshotReceiver dropped(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The value, waiting for it; nullopt when the sender was dropped without sending (or the value was
  // already received).
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      auto r = state->try_recv();
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == TryRecvError::Closed) co_return std::optional<T>();
      co_await detail::wait_ready(*state);
    }
  }

  error::Result<T, TryRecvError> try_recv() { return state_->try_recv(); }

  detail::SelectSource& select_source() { return *state_; }
  std::optional<T> select_take() {
    auto r = state_->try_recv();
    if (r) return std::move(*r);
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace platform::async
