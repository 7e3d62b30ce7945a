#pragma once
// Bounding an operation by a deadline on a clock.
//
//   auto r = co_await timeout(clock, 5s, rx.recv());
//   if (!r) ...;  // Elapsed: rx.recv() was cancelled and took nothing
//
// `op` runs as a child on the caller's executor. When the deadline comes first the child is cancelled
// (terminal) and awaited before timeout returns, so nothing it references is used afterwards. A value
// the child produced anyway (it completed just as the deadline fired) is returned, never dropped.
// What partial progress means after a cancellation is the cancelled operation's own contract (for this
// layer's primitives: nothing was taken). The child's own exceptions are rethrown. Cancelling the
// caller cancels the child too and throws operation_aborted. Resumes on the caller's executor. The
// clock must outlive the call.

#include <memory>
#include <utility>

#include "platform/async/clock.h"
#include "platform/async/race.h"
#include "platform/error/error.h"

namespace platform::async {

class Elapsed : public error::Error {
 public:
  Elapsed() : Error("deadline has elapsed") {}
};

template <class T>
asio::awaitable<error::Result<T, Elapsed>> timeout_at(Clock& clock, Clock::TimePoint deadline,
                                                      asio::awaitable<T> op) {
  Deadline stop(clock, deadline);
  auto out = std::make_shared<detail::Outcome<T>>();
  auto child = detail::store_into<T>(std::move(op), out);
  co_await detail::race(std::move(child), stop);
  if (!out->has_value()) co_return tl::unexpected(Elapsed());
  if constexpr (std::is_void_v<T>) {
    co_return error::Result<T, Elapsed>{};
  } else {
    co_return std::move(**out);
  }
}

template <class T>
asio::awaitable<error::Result<T, Elapsed>> timeout(Clock& clock, Clock::Duration d, asio::awaitable<T> op) {
  return timeout_at(clock, deadline_after(clock.now(), d), std::move(op));
}

}  // namespace platform::async
