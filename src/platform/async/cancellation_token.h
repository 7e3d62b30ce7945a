#pragma once
// A cancellation token: a shared flag that owners set to abandon the operations tied to it.
//
//   CancellationToken stop;
//   spawn(serve(stop.child()));                 // serve() ends its loops when cancelled
//   auto r = co_await run_until_cancelled(stop, fetch());   // nullopt when cancelled first
//   stop.cancel();
//
// Copies share one flag. A child token is cancelled with its parent (not the other way round).
// Cancelling is final and thread-safe. Waiting resumes on the caller's executor; cancelling the wait
// itself throws operation_aborted.

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async/race.h"
#include "platform/async/wakeup.h"

namespace platform::async {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is (at once if it already is), but cancellable on its own.
  CancellationToken child() const;

  // Completes once the token is cancelled.
  asio::awaitable<void> cancelled() const;

  detail::SelectSource& select_source() const;
  std::monostate select_take() const { return {}; }

 private:
  class State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs `op` until it completes (its value) or `token` is cancelled (nullopt: `op` was cancelled, as
// in `timeout`, and has ended). A value produced as the token fired is returned, not dropped.
template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> run_until_cancelled(
    CancellationToken token, asio::awaitable<T> op) {
  auto out = std::make_shared<detail::Outcome<T>>();
  auto child = detail::store_into<T>(std::move(op), out);
  co_await detail::race(std::move(child), token.select_source());
  co_return std::move(*out);
}

}  // namespace platform::async
