/*
 * Checks that in_span runs an awaitable with a given span as the current log context and passes
 * its outcome through. request_span supplies the span and span_names reads the context at a chosen
 * point, so a test can compare what the body sees with what its caller sees afterwards. The cases
 * cover a resumption on another thread, an abort, an empty span and a result that owns memory.
 */
#include "platform/async/span_executor.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/channel.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "support/log/captured_log.h"

namespace platform::async {
namespace {

using log::OwnedSpan;
using log::Span;

// Walks from the innermost span to its parents and inserts each name at the front, so the
// outermost comes first: a step inside a request gives request, step. With no current span the
// list is empty.
std::vector<std::string> span_names() {
  std::vector<std::string> out;
  for (const Span* s = log::current_span_context(); s != nullptr; s = s->parent()) out.insert(out.begin(), std::string(s->name()));
  return out;
}

// The owned span is taken while the local one is still current; the local one ends on return and
// the owned one carries the context on.
OwnedSpan request_span() {
  Span span("request", {{"id", 3u}});
  return OwnedSpan::current();
}

TEST(InSpan, EveryResumptionRunsInsideTheSpanOnWhicheverThreadResumes) {
  test_support::CapturedLog log("trace");
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(1);
  std::vector<std::string> before, after, back_outside;
  std::thread::id started_on, resumed_on;

  auto body = [](Receiver<int> rx, std::vector<std::string>* before, std::vector<std::string>* after,
                 std::thread::id* started_on, std::thread::id* resumed_on) -> asio::awaitable<int> {
    *before = span_names();
    *started_on = std::this_thread::get_id();
    auto v = co_await rx.recv();
    *after = span_names();
    *resumed_on = std::this_thread::get_id();
    // Opened after the names were recorded, so after holds only request while the event below
    // carries request and step.
    Span step("step");
    KESTRUNE_DEBUG("corvane_blobs::store::fs", "resumed");
    co_return v.value_or(0);
  };
  int result = 0;
  // The lambda is passed uncalled so that co_spawn keeps it, and the receiver it captured, alive
  // as long as the coroutine runs. Calling it here would leave the coroutine with captures of a
  // destroyed temporary.
  asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        result = co_await in_span(request_span(), body(std::move(rx), &before, &after, &started_on, &resumed_on));
        back_outside = span_names();
      },
      asio::detached);

  // The body starts on one thread and waits (its thread of execution keeps the context busy, so this
  // thread only runs what is ready); another thread resumes it and runs everything to its end.
  // The first thread stays alive meanwhile, so the two cannot share an id.
  std::promise<void> polled, finish;
  std::thread first([&] {
    ctx.poll();
    polled.set_value();
    finish.get_future().wait();
  });
  polled.get_future().wait();
  EXPECT_EQ(before, (std::vector<std::string>{"request"}));
  EXPECT_TRUE(after.empty());
  ASSERT_TRUE(tx.try_send(5).has_value());
  // run returns at once on a stopped context, so any stopped state left by poll is cleared first.
  ctx.restart();
  std::thread([&] { ctx.run(); }).join();
  finish.set_value();
  first.join();

  EXPECT_NE(started_on, resumed_on);
  EXPECT_EQ(after, (std::vector<std::string>{"request"}));
  EXPECT_TRUE(back_outside.empty());
  EXPECT_EQ(result, 5);
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"request", "step"}));
}

TEST(InSpan, AbortingTheTaskCancelsTheBody) {
  test_support::CapturedLog log("trace");
  auto rt = std::move(*Runtime::create({.worker_threads = 2}));
  // The sender half stays in this pair until the test ends, so the channel neither closes nor gets
  // a value, and only the abort can end the wait.
  auto one = channel<int>(1);
  auto waiting = [](Receiver<int> rx) -> asio::awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  };
  auto outcome = rt->block_on([&]() -> asio::awaitable<error::Result<int, JoinError>> {
    auto h = spawn(in_span(request_span(), waiting(std::move(one.second))));
    h.abort();
    co_return co_await h.join();
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), JoinErrorKind::Cancelled);
}

TEST(InSpan, EmptySpanRunsTheBodyAsItIs) {
  auto rt = std::move(*Runtime::create({.worker_threads = 1}));
  int v = rt->block_on([]() -> asio::awaitable<int> {
    co_return co_await in_span(OwnedSpan(), []() -> asio::awaitable<int> { co_return 9; }());
  }());
  EXPECT_EQ(v, 9);
}

// A result that owns memory is handed over once (a second destruction of it would be a double free).
TEST(InSpan, AResultThatOwnsMemoryComesBackWhole) {
  test_support::CapturedLog log("trace");
  auto rt = std::move(*Runtime::create({.worker_threads = 1}));
  auto v = rt->block_on([]() -> asio::awaitable<std::vector<std::string>> {
    auto body = []() -> asio::awaitable<std::vector<std::string>> {
      // Strings of 64 characters exceed the usual small-string buffers, so each one owns heap
      // memory.
      co_return std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')};
    };
    auto run = in_span(request_span(), body());
    // An awaitable is move-only and awaited once, so the named one must be moved into co_await.
    auto out = co_await std::move(run);
    co_return out;
  }());
  EXPECT_EQ(v, (std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')}));
}

}  // namespace
}  // namespace platform::async
