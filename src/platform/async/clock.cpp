/*
 * Real-time timers and the sleeps built on them: a sleep waits on a Deadline, and a deadline not
 * yet reached starts a clock timer whose callback fires the waiter's Wakeup.
 */
#include "platform/async/clock.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/async/runtime.h"

namespace platform::async {

namespace {

class RealTimer final : public Clock::Timer {
 public:
  RealTimer(const Executor& ex, Clock::TimePoint when, std::function<void()> fire) : timer_(ex, when) {
    // The handler owns `fire` and never touches this object, so it may still run after the
    // RealTimer is destroyed.
    timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  }

 private:
  asio::steady_timer timer_;  // destroying it cancels the wait; the callback then sees an error
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> start_timer(TimePoint when, const Executor& ex, std::function<void()> fire) override {
    return std::make_unique<RealTimer>(detail::timer_executor(ex), when, std::move(fire));
  }
};

}  // namespace

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

Clock::TimePoint deadline_after(Clock::TimePoint now, Clock::Duration d) noexcept {
  if (d <= Clock::Duration::zero()) return now;
  // Compares against max() - d because now + d could itself overflow; d is positive here. With
  // `now` 10 ticks below max() and d = 25, the result is max().
  if (now > Clock::TimePoint::max() - d) return Clock::TimePoint::max();
  return now + d;
}

bool Deadline::poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) {
  if (clock_->now() >= when_) return true;
  // The callback's own copy of `w` keeps the Wakeup alive if it runs after unwatch().
  timer_ = clock_->start_timer(when_, w->executor(), [w] { w->fire(); });
  return false;
}

void Deadline::unwatch(const detail::Wakeup&) { timer_.reset(); }

asio::awaitable<void> sleep_until(Clock& clock, Clock::TimePoint when) {
  Deadline deadline(clock, when);
  co_await detail::wait_ready(deadline);
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration d) {
  co_await sleep_until(clock, deadline_after(clock.now(), d));
}

}  // namespace platform::async
