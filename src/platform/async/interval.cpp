/*
 * Periodic ticks: waiting only watches `next_`, while select_take() consumes the due tick and
 * schedules the following one, so an abandoned wait loses no tick.
 */
#include "platform/async/interval.h"

#include "platform/error/assert.h"

namespace platform::async {

Interval::Interval(Clock& clock, Clock::TimePoint first, Clock::Duration period)
    : clock_(&clock), next_(first), period_(period) {
  // With a zero period `next_` would never get ahead of now, and every poll would be ready.
  KESTRUNE_ASSERT(period > Clock::Duration::zero(), "an interval's period is positive");
}

bool Interval::poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) {
  if (clock_->now() >= next_) return true;
  timer_ = clock_->start_timer(next_, w->executor(), [w] { w->fire(); });
  return false;
}

void Interval::unwatch(const detail::Wakeup&) { timer_.reset(); }

Clock::TimePoint Interval::select_take() {
  // Period 20, due at 100, taken at 130: returns 100 and sets `next_` to 150.
  const Clock::TimePoint due = next_;
  const Clock::TimePoint now = clock_->now();
  // On time: the next one a period after the scheduled one. Late: a period after now.
  next_ = deadline_after(now > due ? now : due, period_);
  timer_.reset();
  return due;
}

void Interval::reset() {
  next_ = deadline_after(clock_->now(), period_);
  timer_.reset();
}

asio::awaitable<Clock::TimePoint> Interval::tick() {
  if (clock_->now() < next_) co_await detail::wait_ready(*this);
  co_return select_take();
}

}  // namespace platform::async
