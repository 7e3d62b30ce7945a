#pragma once
// The one clock interface behind every timer and sleep, so tests can run long timeouts on a virtual
// clock that they advance by hand (tests/support/async/virtual_clock.h) instead of sleeping.
//
// Clocks are long-lived: a clock must outlive every sleep, deadline and timer made from it.

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "platform/async/executor.h"
#include "platform/async/wakeup.h"

namespace platform::async {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // A started timer; destroying it cancels it (its callback may still run once if it was due).
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~Clock() = default;

  // Monotonic now. Any thread.
  virtual TimePoint now() const = 0;

  // Calls `fire` once, at or after `when` (at once, but never inside this call, when `when` has
  // passed), unless the timer is destroyed first. `fire` must be cheap and thread-safe; the real clock
  // runs it on `ex`, or on the timer thread of `ex`'s runtime (detail::timer_executor). Any thread.
  virtual std::unique_ptr<Timer> start_timer(TimePoint when, const Executor& ex, std::function<void()> fire) = 0;

  // The process's real (steady) clock.
  static Clock& real();
};

// now + d without overflow: saturates at TimePoint::max(); a negative d counts as zero.
Clock::TimePoint deadline_after(Clock::TimePoint now, Clock::Duration d) noexcept;

// A point in time on a clock, usable as a `select` source (ready once the time has come).
// Used by one waiter at a time; the clock must outlive it.
class Deadline final : public detail::SelectSource {
 public:
  Deadline(Clock& clock, Clock::TimePoint when) : clock_(&clock), when_(when) {}
  static Deadline after(Clock& clock, Clock::Duration d) {
    return Deadline(clock, deadline_after(clock.now(), d));
  }
  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&&) noexcept = default;

  Clock::TimePoint when() const noexcept { return when_; }
  bool expired() const { return clock_->now() >= when_; }

  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override;
  void unwatch(const detail::Wakeup& w) override;

  detail::SelectSource& select_source() { return *this; }
  std::monostate select_take() { return {}; }

 private:
  Clock* clock_;
  Clock::TimePoint when_;
  std::unique_ptr<Clock::Timer> timer_;
};

// Completes at or after `when` on `clock`. Resumes on the caller's executor. Cancellation throws
// operation_aborted.
asio::awaitable<void> sleep_until(Clock& clock, Clock::TimePoint when);
asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration d);

}  // namespace platform::async
