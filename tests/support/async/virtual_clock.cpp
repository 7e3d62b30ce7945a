/*
 * Keeps pending timers in a map ordered by deadline and moves time by hand: start_timer files a
 * callback there, advance takes out those now due and runs them, and dropping the returned handle
 * cancels one still waiting. One mutex guards the time, the timers and the watchers. Callbacks run
 * with that mutex released, because they may call back into the clock.
 */
#include "support/async/virtual_clock.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace platform::async::testing {

// Knows its timer by id alone, so destroying it after the timer has fired finds nothing to cancel.
// The clock must outlive a handle whose pointer is not null.
class VirtualClock::Entry final : public Clock::Timer {
 public:
  Entry(VirtualClock* clock, std::uint64_t id) : clock_(clock), id_(id) {}
  ~Entry() override {
    if (clock_ != nullptr) clock_->cancel(id_);
  }

 private:
  VirtualClock* clock_;
  std::uint64_t id_;
};

class VirtualClock::Watch final : public detail::SelectSource {
 public:
  Watch(VirtualClock& clock, std::size_t n) : clock_(clock), n_(n) {}
  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override {
    // The count and the registration share one lock, so a timer started in between cannot be
    // missed.
    std::lock_guard lock(clock_.mu_);
    if (clock_.timers_.size() >= n_) return true;
    clock_.watchers_.add(w);
    return false;
  }
  void unwatch(const detail::Wakeup& w) override {
    std::lock_guard lock(clock_.mu_);
    clock_.watchers_.remove(w);
  }

 private:
  VirtualClock& clock_;
  std::size_t n_;
};

// Starts at an arbitrary point well away from the epoch, so code that subtracts durations stays sane.
VirtualClock::VirtualClock() : now_(TimePoint{} + std::chrono::hours(24)) {}
VirtualClock::~VirtualClock() = default;

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Clock::Timer> VirtualClock::start_timer(TimePoint when, const Executor& ex,
                                                         std::function<void()> fire) {
  {
    detail::Woken woken;
    std::lock_guard lock(mu_);
    if (when > now_) {
      std::uint64_t id = next_id_++;
      timers_.emplace(when, std::make_pair(id, std::move(fire)));
      watchers_.wake_all(woken);
      return std::make_unique<Entry>(this, id);
    }
  }
  // Already due: fire soon, outside the lock and never inside this call.
  boost::asio::post(ex, std::move(fire));
  return std::make_unique<Entry>(nullptr, 0);
}

void VirtualClock::cancel(std::uint64_t id) {
  // Declared before the lock, so the callback and what it captured are destroyed after the mutex
  // is released.
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      dropped = std::move(it->second.second);
      timers_.erase(it);
      return;
    }
  }
}

void VirtualClock::advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    now_ = deadline_after(now_, d);
    // upper_bound takes in deadlines equal to now: advancing by 30s fires timers set for 10s and
    // 30s ahead and leaves one set for 31s.
    auto end = timers_.upper_bound(now_);
    for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    timers_.erase(timers_.begin(), end);
  }
  for (auto& fire : due) fire();
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

asio::awaitable<void> VirtualClock::wait_for_timers(std::size_t n) {
  Watch watch(*this, n);
  co_await detail::wait_ready(watch);
}

}  // namespace platform::async::testing
