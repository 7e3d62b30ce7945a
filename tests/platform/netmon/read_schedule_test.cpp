/*
 * Checks when a ReadSchedule says the next read is due, as notices, read starts, failures and
 * successes are fed to it with hand-made times, so no test has to sleep.
 */
#include "platform/netmon/read_schedule.h"

#include <gtest/gtest.h>

namespace platform::netmon {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReadSchedule::TimePoint;

const TimePoint t0 = TimePoint{} + 24h;

TEST(ReadSchedule, ABurstIsReadOnceItFallsQuiet) {
  ReadSchedule s(100ms);
  EXPECT_EQ(s.due(), std::nullopt);
  s.notice(t0);
  EXPECT_EQ(s.due(), t0 + 100ms);
  s.notice(t0 + 60ms);  // each notice restarts the quiet interval
  EXPECT_EQ(s.due(), t0 + 160ms);
  s.read_started();
  EXPECT_EQ(s.due(), std::nullopt);
  s.notice(t0 + 170ms);  // a notice during the read starts a new burst
  EXPECT_EQ(s.due(), t0 + 270ms);
}

TEST(ReadSchedule, ABurstThatNeverFallsQuietIsReadAfterTenIntervals) {
  ReadSchedule s(100ms);
  // Notices 50ms apart leave no 100ms gap, so the due time would keep moving; the cap holds it at
  // 10 * 100ms after the burst's first notice.
  for (auto t = t0; t < t0 + 2s; t += 50ms) {
    s.notice(t);
    ASSERT_LE(*s.due(), t0 + 1s);
  }
  EXPECT_EQ(s.due(), t0 + 1s);
}

TEST(ReadSchedule, FailedReadsAreRetriedWithADoublingDelayAndANoticeBringsThemForward) {
  ReadSchedule s(100ms);
  // The delay doubles from 100ms up to 25600ms; the next step would be 51200ms and is held at
  // 30000ms.
  const std::chrono::milliseconds expected[] = {100ms,  200ms,   400ms,   800ms,   1600ms, 3200ms,
                                                6400ms, 12800ms, 25600ms, 30000ms, 30000ms};
  for (auto d : expected) {
    s.read_started();
    s.read_failed(t0);
    EXPECT_EQ(s.due(), t0 + d);
  }
  // The notice replaces the pending 30s retry: 1s + 100ms.
  s.notice(t0 + 1s);
  EXPECT_EQ(s.due(), t0 + 1100ms);
  s.read_started();
  s.read_succeeded();
  EXPECT_EQ(s.failures(), 0);
  // After a success the doubling begins again at 100ms.
  s.read_failed(t0);
  EXPECT_EQ(s.due(), t0 + 100ms);

  ReadSchedule instant(0ms);  // with no quiet interval a failure still waits a little
  instant.read_failed(t0);
  EXPECT_EQ(instant.due(), t0 + ReadSchedule::kFirstRetry);
  instant.notice(t0);
  EXPECT_EQ(instant.due(), t0);
}

}  // namespace
}  // namespace platform::netmon
