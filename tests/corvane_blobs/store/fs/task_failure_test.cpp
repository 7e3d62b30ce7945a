/*
 * Feeds task results to report_task_failure and reads back through a CapturedLog what was logged.
 * The finished task goes first, so that the log can still be checked as empty.
 */
#include "corvane_blobs/store/fs/task_failure.h"

#include <gtest/gtest.h>

#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

TEST(ReportTaskFailure, LogsFailedAndCancelledTasksOnceAndIgnoresFinishedOnes) {
  test_support::CapturedLog log;
  report_task_failure({});
  EXPECT_TRUE(log.events().empty());
  report_task_failure(platform::error::unexpected(platform::async::JoinError::cancelled()));
  report_task_failure(
      platform::error::unexpected(platform::async::JoinError::failed(std::make_exception_ptr(std::runtime_error("boom")))));
  const auto events = log.events();
  // An ASSERT, because events[1] below needs a second entry: the failed task, reported after the
  // cancelled one.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, platform::log::Level::Error);
    EXPECT_EQ(e.target, "corvane_blobs::store::fs");
    EXPECT_EQ(e.message.rfind("task failed: ", 0), 0u) << e.message;
  }
  EXPECT_NE(events[1].message.find("boom"), std::string::npos) << events[1].message;
}

}  // namespace
}  // namespace corvane_blobs::store::fs
