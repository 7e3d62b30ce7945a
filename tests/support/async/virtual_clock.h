#pragma once
// A clock that only moves when a test advances it, for timeouts and sleeps without real waiting.
//
//   VirtualClock clock;
//   auto h = spawn(timeout(clock, 30s, rx.recv()));
//   co_await clock.wait_for_timers(1);   // the task is now waiting on its deadline
//   clock.advance(30s);                  // its deadline fires
//
// Thread-safe. Timers fire from advance() (callbacks run on the advancing thread, in deadline order) or,
// when started already due, from a post to their executor.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/async/clock.h"
#include "platform/async/wakeup.h"

namespace platform::async::testing {

class VirtualClock final : public Clock {
 public:
  VirtualClock();
  ~VirtualClock() override;

  TimePoint now() const override;
  std::unique_ptr<Timer> start_timer(TimePoint when, const Executor& ex, std::function<void()> fire) override;

  // Moves now forward by `d` and fires every timer due by then.
  void advance(Duration d);

  // Timers started and neither fired nor cancelled.
  std::size_t pending_timers() const;

  // Completes once at least `n` timers are pending. Resumes on the caller's executor.
  asio::awaitable<void> wait_for_timers(std::size_t n);

 private:
  class Entry;
  class Watch;
  void cancel(std::uint64_t id);

  mutable std::mutex mu_;
  TimePoint now_;
  std::uint64_t next_id_ = 0;
  std::multimap<TimePoint, std::pair<std::uint64_t, std::function<void()>>> timers_;
  detail::WaitList watchers_;
};

}  // namespace platform::async::testing
