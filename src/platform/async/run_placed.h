#pragma once
// `run_placed`: runs an operation as a task of its own on a chosen worker and waits for it there.
//
// For work that should run beside what it talks to: a transfer that reads a connection's streams runs
// cheapest on the worker of that connection's driver (its every hand-over is then a local one), even
// when the caller is the main routine or a task elsewhere. The task runs in the caller's current log
// span. Its value comes back to the caller; a panic or an exception inside it is rethrown in the
// caller, as if the operation had run inline. Leaving the wait (the caller cancelled, or its frame
// destroyed) aborts the task at its next suspension point.

#include <type_traits>
#include <utility>

#include "platform/async/join_handle.h"
#include "platform/async/span_executor.h"
#include "platform/log/owned_span.h"

namespace platform::async {

template <class T>
asio::awaitable<T> run_placed(asio::awaitable<T> operation, Placement where) {
  auto handle = spawn(in_span(log::OwnedSpan::current(), std::move(operation)), where);
  struct AbortOnExit {
    JoinHandle<T>& handle;
    ~AbortOnExit() { handle.abort(); }  // no effect once it finished
  } abort_on_exit{handle};
  auto join = handle.join();
  auto joined = co_await std::move(join);
  if (!joined) joined.error().resume();
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*joined);
  }
}

}  // namespace platform::async
