#pragma once
// How the store's main loop treats a background task it spawned once that task has ended.

#include "platform/async/join_error.h"
#include "platform/error/error.h"

namespace corvane_blobs::store::fs {

// A task that ended normally is ignored. One that panicked, failed or was cancelled is logged at error
// level, target "corvane_blobs::store::fs", as "task failed: " followed by the runtime's description;
// the failure is then dropped, so the loop carries on.
void report_task_failure(const platform::error::Result<void, platform::async::JoinError>& result);

}  // namespace corvane_blobs::store::fs
