#pragma once
// A periodic timer on a clock: ticks at `first`, then every `period`.
//
//   Interval timer(clock, clock.now(), 20s);      // first tick at once
//   auto at = co_await timer.tick();              // the tick's scheduled instant
//   select(..., timer, ...)                       // ready once a tick is due
//
// A tick that is taken late is taken once (missed ticks are not caught up), and the next one comes
// a full period after the moment it was taken. Used by one waiter at a time; the clock must outlive
// it. `tick()` resumes on the caller's executor; cancelled, it takes nothing.

#include "platform/async/clock.h"

namespace platform::async {

class Interval final : public detail::SelectSource {
 public:
  // Precondition: period > 0.
  Interval(Clock& clock, Clock::TimePoint first, Clock::Duration period);
  Interval(Interval&&) noexcept = default;
  Interval& operator=(Interval&&) noexcept = default;

  Clock::Duration period() const noexcept { return period_; }
  // When the next tick is due.
  Clock::TimePoint next() const noexcept { return next_; }

  asio::awaitable<Clock::TimePoint> tick();

  // Postpones the next tick to a full period from now (a keep-alive that activity pushes back).
  // Not while a tick() or select waits on this interval.
  void reset();

  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override;
  void unwatch(const detail::Wakeup& w) override;
  detail::SelectSource& select_source() { return *this; }
  // The due tick's scheduled instant; schedules the next one.
  Clock::TimePoint select_take();

 private:
  Clock* clock_;
  Clock::TimePoint next_;
  Clock::Duration period_;
  std::unique_ptr<Clock::Timer> timer_;
};

}  // namespace platform::async
