#pragma once
// When the network monitor reads the network next, worked out from change notices and read outcomes
// alone (no I/O, no clock of its own: the caller passes the time), so the coalescing of bursts and the
// retry of failed reads are pinned by plain tests.
//
// A notice asks for a read once notices have been quiet for the quiet interval; a burst that never
// falls quiet is read `kLongestBurst` intervals after its first notice all the same. A failed read
// asks for another after a delay that doubles from max(quiet interval, kFirstRetry) up to
// kLongestRetry; a notice meanwhile brings the read forward to the burst's schedule.
//
// Not thread-safe: one owner (the monitor's task).

#include <chrono>
#include <optional>

#include "platform/async/clock.h"

namespace platform::netmon {

class ReadSchedule {
 public:
  using TimePoint = async::Clock::TimePoint;
  using Duration = async::Clock::Duration;

  static constexpr int kLongestBurst = 10;
  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::seconds kLongestRetry{30};

  explicit ReadSchedule(Duration quiet) : quiet_(quiet) {}

  // A change notice arrived at `now`.
  void notice(TimePoint now);
  // A read starts: it covers every notice so far.
  void read_started();
  void read_failed(TimePoint now);
  void read_succeeded() { failures_ = 0; }

  // When to read next; none: wait for a notice (or a request, which reads at once).
  std::optional<TimePoint> due() const { return due_; }
  // Reads failed in a row.
  int failures() const { return failures_; }

 private:
  Duration quiet_;
  std::optional<TimePoint> due_;
  std::optional<TimePoint> burst_start_;  // the first notice no read has covered
  int failures_ = 0;
};

}  // namespace platform::netmon
