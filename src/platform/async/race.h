#pragma once
// Running an operation until a stop source becomes ready (internal to platform::async; used by
// `timeout` and `run_until_cancelled`).

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/wakeup.h"

namespace platform::async::detail {

// Runs `op` as a child on the caller's executor until it completes or `stop` is ready; in the latter
// case the child is cancelled (terminal) and awaited, so it never outlives this call. Returns once the
// child has ended. Rethrows the child's exception unless the child was cancelled by `stop` (then the
// exception is its answer to the cancellation). Cancelling the caller cancels the child, waits for it
// and throws operation_aborted. `stop` must outlive the call.
asio::awaitable<void> race(asio::awaitable<void> op, SelectSource& stop);

template <class T>
using Outcome = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

// Wraps `op` so that its value lands in `*out`.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::shared_ptr<Outcome<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out->emplace();
  } else {
    out->emplace(co_await std::move(op));
  }
}

}  // namespace platform::async::detail
