/*
 * Starts tasks that can be counted and cancelled as a group. Each spawn takes a tracker token, a
 * number and a log span, and hands them with the task to a wrapper coroutine, which runs the task
 * under the shared cancellation token and inside the span.
 */
#include "corvane/runtime.h"

#include "platform/async/join_handle.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"
#include "platform/text/debug_text.h"

namespace corvane {

namespace async = platform::async;
namespace asio = platform::async::asio;

namespace {

constexpr const char* kRuntimeTarget = "corvane::runtime";

// The tracker's token lives as long as the task's frame, however the task ends.
asio::awaitable<void> run_tracked(async::TaskTracker::Token, platform::log::OwnedSpan span,
                                  async::CancellationToken cancel, asio::awaitable<void> task) {
  // An already cancelled token ends the task before its future first runs.
  if (cancel.is_cancelled()) co_return;
  auto body = async::run_until_cancelled(std::move(cancel), std::move(task));
  auto spanned = async::in_span(std::move(span), std::move(body));
  (void)co_await std::move(spanned);
}

}  // namespace

std::shared_ptr<Runtime> Runtime::create(EndpointId id, async::Runtime& rt, async::Clock* clock) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Runtime>(new Runtime(id, rt, clock ? *clock : async::Clock::real()));
}

std::string Runtime::debug_text(bool alternate) const {
  using platform::text::DebugStruct;
  const std::string tasks = DebugStruct("TaskTracker", alternate)
                                .field("closed", tasks_.is_closed() ? "true" : "false")
                                .field("len", std::to_string(tasks_.len()))
                                .finish();
  const std::string cancel =
      DebugStruct("CancellationToken", alternate).field("is_cancelled", cancel_.is_cancelled() ? "true" : "false").finish();
  return DebugStruct("Runtime", alternate)
      .field("id", id_.debug())
      .field("tasks", tasks)
      .field("cancel", cancel)
      .field("task_counter", std::to_string(task_counter_.load(std::memory_order_relaxed)))
      .finish();
}

void Runtime::spawn(asio::awaitable<void> task, async::Placement where) {
  // Taking the token is the closed check: a tracker closed in between refuses it.
  auto token = tasks_.track();
  if (!token) {
    KESTRUNE_DEBUG(kRuntimeTarget, "runtime closed, dropping spawned task", {"me", id_.short_text()});
    return;
  }
  // Taken only after the closed check, so a dropped task uses up no number. Relaxed order is
  // enough, since the number only has to be unique.
  const std::uint64_t task_id = task_counter_.fetch_add(1, std::memory_order_relaxed);
  platform::log::OwnedSpan span;
  {
    // The inner block ends this span before the spawn, so it does not cover the caller's later
    // work; the owned copy carries it to the task.
    platform::log::Span s("runtime", {{"me", id_.short_text()}, {"task_id", task_id}});
    span = platform::log::OwnedSpan::current();
  }
  // The wrapper gets everything by value, the cancellation token as a copy, and never touches this
  // object, so it can still be running after the Runtime is released.
  async::spawn(rt_, run_tracked(std::move(*token), std::move(span), cancel_, std::move(task)), where);
}

}  // namespace corvane
