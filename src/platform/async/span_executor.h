#pragma once
// Running a coroutine inside an owned copy of someone's log spans, whichever thread resumes it.
//
//   co_await in_span(message.span, handle(std::move(message)));
//
// A coroutine must not hold a `Span` across a suspension (span.h): it may resume on another worker.
// `in_span` runs the body as its own thread of execution on a `SpanExecutor`, which enters the spans
// around every piece of work it runs: the body's start and each of its resumptions, and through them
// every event it logs and every `Span` it makes between two suspensions (those nest under the copy).
// Work the body hands to other executors (a task it spawns) does not inherit the spans.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/executor.h"
#include "platform/log/owned_span.h"

namespace platform::async {

namespace detail {
template <class T>
struct Slot {
  T value;
};
template <>
struct Slot<void> {};
}  // namespace detail

// An executor that runs everything of `inner` with `span` entered on the running thread. Queries go to
// `inner`; requirements and preferences give a `SpanExecutor` of the adapted inner executor.
class SpanExecutor {
 public:
  SpanExecutor(Executor inner, log::OwnedSpan span) : inner_(std::move(inner)), span_(std::move(span)) {}

  const Executor& inner() const noexcept { return inner_; }
  const log::OwnedSpan& span() const noexcept { return span_; }

  template <class F>
  void execute(F f) const {
    inner_.execute([span = span_, f = std::move(f)]() mutable {
      log::OwnedSpanScope in(span);
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Executor&>(), p)))
      -> decltype(asio::query(std::declval<const Executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property,
            class = decltype(asio::require(std::declval<const Executor&>(), std::declval<const Property&>()))>
  SpanExecutor require(const Property& p) const {
    return SpanExecutor(Executor(asio::require(inner_, p)), span_);
  }
  template <class Property,
            class = decltype(asio::prefer(std::declval<const Executor&>(), std::declval<const Property&>()))>
  SpanExecutor prefer(const Property& p) const {
    return SpanExecutor(Executor(asio::prefer(inner_, p)), span_);
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.innermost() == b.span_.innermost();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  Executor inner_;
  log::OwnedSpan span_;
};

// Runs `body` on the caller's executor with `span` entered around its start and every resumption, and
// returns what it returns (rethrowing what it throws). An empty `span` runs the body as it is.
// Resumes the caller on its own executor, outside the spans. Cancelling the caller cancels the body at its current
// suspension point (the caller then sees what the body throws, operation_aborted).
template <class T>
asio::awaitable<T> in_span(log::OwnedSpan span, asio::awaitable<T> body) {
  if (span.empty()) co_return co_await std::move(body);
  Executor ex = co_await asio::this_coro::executor;
  auto run = asio::co_spawn(Executor(SpanExecutor(ex, std::move(span))), std::move(body), asio::use_awaitable);
  // The body's end resumes this coroutine inline, still inside the spans: step out of them through
  // the caller's own executor before going on.
  std::exception_ptr failure;
  std::optional<detail::Slot<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(run);
      out.emplace();
    } else {
      // Named first: GCC 12 destroys the temporary result of a co_await inside an initializer twice.
      T value = co_await std::move(run);
      out.emplace(detail::Slot<T>{std::move(value)});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  auto leave = asio::post(ex, asio::use_awaitable);
  co_await std::move(leave);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(out->value);
}

}  // namespace platform::async
