/*
 * Folds change notices and read failures into a single due time.
 */
#include "platform/netmon/read_schedule.h"

#include <algorithm>

namespace platform::netmon {

void ReadSchedule::notice(TimePoint now) {
  if (!burst_start_) burst_start_ = now;
  due_ = std::min(async::deadline_after(now, quiet_), async::deadline_after(*burst_start_, quiet_ * kLongestBurst));
}

void ReadSchedule::read_started() {
  due_.reset();
  burst_start_.reset();
}

void ReadSchedule::read_failed(TimePoint now) {
  ++failures_;
  Duration delay = std::max<Duration>(quiet_, kFirstRetry);
  // With a quiet interval of at most 100 ms, the ninth failure waits 25.6 s and the tenth, capped,
  // 30 s.
  for (int i = 1; i < failures_ && delay < kLongestRetry; ++i) delay *= 2;
  due_ = async::deadline_after(now, std::min<Duration>(delay, kLongestRetry));
}

}  // namespace platform::netmon
