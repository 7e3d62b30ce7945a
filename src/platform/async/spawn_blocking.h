#pragma once
// Running a blocking function on the current runtime's blocking pool.
//
//   std::uint64_t size = co_await spawn_blocking([path] { return file_size(path); });
//
// The job is queued at the call (not when the result is awaited) and starts as soon as a pool thread
// is free; a thread is started for it if none is idle and the pool is below its maximum.
// Awaiting gives the function's value, or rethrows what it threw (a panic inside it arrives as
// `error::Panic`, so in a task it ends that task). Resumes on the awaiting coroutine's executor.
// Cancelling the wait throws operation_aborted in the awaiter; the job cannot be stopped: it runs to
// its end and its value is discarded. The function and its captures must own what they use: they may
// outlive the awaiting coroutine. At shutdown a job that has not started is dropped unrun; a job
// dropped unrun (also one submitted once shutdown has begun) ends the wait with operation_aborted.
// When no pool thread runs and the operating system refuses to start one, the wait fails at once with
// the panic "Failed building the Runtime: <the system's error text>" (on the main thread that ends the
// process with status 101; in a task, the task), instead of waiting for a thread that never comes.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/blocking_pool.h"
#include "platform/async/runtime.h"
#include "platform/async/wakeup.h"
#include "platform/error/assert.h"
#include "platform/error/panic.h"

namespace platform::async {

namespace detail {

template <class R>
class BlockingResult final : public SelectSource {
 public:
  template <class F>
  void run(F& fn) noexcept {
    std::optional<Value> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    Woken woken;
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    failure_ = std::move(failure);
    done_ = true;
    waiters_.wake_all(woken);
  }

  // The job will not run: the awaiter gets `failure` instead. No-op once the job has run.
  void refuse(std::exception_ptr failure) noexcept {
    Woken woken;
    std::lock_guard lock(mu_);
    if (done_) return;
    failure_ = std::move(failure);
    done_ = true;
    waiters_.wake_all(woken);
  }

  // The job was dropped unrun (refused or dropped by the pool at shutdown): the awaiter gets
  // operation_aborted. Without this wake, a waiter that shutdown's cancellation does not reach (the
  // child of a `timeout`) would stay parked in this result, which it keeps alive itself: its frames
  // would never be freed. No-op once the job has run.
  void abandon() noexcept {
    Woken woken;
    std::lock_guard lock(mu_);
    if (done_) return;
    failure_ = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    done_ = true;
    waiters_.wake_all(woken);
  }

  bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override {
    std::lock_guard lock(mu_);
    if (done_) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const Wakeup& w) override {
    std::lock_guard lock(mu_);
    waiters_.remove(w);
  }

  R take() {
    std::lock_guard lock(mu_);
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  struct Unit {};
  using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
  std::mutex mu_;
  bool done_ = false;
  std::optional<Value> value_;
  std::exception_ptr failure_;
  WaitList waiters_;
};

// What the pool holds of a job; its last copy going away unrun abandons the result.
template <class R, class F>
struct BlockingJob {
  BlockingJob(std::shared_ptr<BlockingResult<R>> r, F f) : result(std::move(r)), fn(std::move(f)) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() { result->abandon(); }
  std::shared_ptr<BlockingResult<R>> result;
  F fn;
};

template <class R>
asio::awaitable<R> await_blocking(std::shared_ptr<BlockingResult<R>> result) {
  co_await wait_ready(*result);
  co_return result->take();
}

}  // namespace detail

template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  // Shared so that a move-only function fits the pool's copyable job type.
  auto job = std::make_shared<detail::BlockingJob<R, F>>(result, std::move(fn));
  auto submitted = rt.blocking_pool().submit([job] { job->result->run(job->fn); });
  if (!submitted && submitted.error().no_thread) {
    // Nobody could ever run it: the awaiter fails now, as a runtime that cannot start at all would.
    result->refuse(std::make_exception_ptr(
        error::Panic("Failed building the Runtime: " + submitted.error().message, error::Location::current())));
  }
  return detail::await_blocking<R>(std::move(result));
}

// Same on Runtime::current(). Precondition: there is one.
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  Runtime* rt = Runtime::current();
  KESTRUNE_ASSERT(rt != nullptr, "spawn_blocking needs a current runtime");
  return spawn_blocking(*rt, std::move(fn));
}

}  // namespace platform::async
