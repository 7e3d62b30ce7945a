/*
 * Reports how a finished task ended: success returns silently, and a join error becomes one
 * error-level log line.
 */
#include "corvane_blobs/store/fs/task_failure.h"

#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

void report_task_failure(const platform::error::Result<void, platform::async::JoinError>& result) {
  if (result) return;
  KESTRUNE_ERROR("corvane_blobs::store::fs", "task failed: " + result.error().message());
}

}  // namespace corvane_blobs::store::fs
