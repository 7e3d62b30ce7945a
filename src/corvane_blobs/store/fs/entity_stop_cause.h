#pragma once
// Why an entity actor stops; its stop hook logs the cause before it persists the blob's state.

namespace corvane_blobs::store::fs {

enum class EntityStopCause {
  Idle,  // no work left and the inbox empty: the actor hands its inbox back and goes to the pool
  Soft,  // `Stop`: the running commands finished first
  Drop,  // the inbox ended under it: running commands are dropped
};

// "Idle", "Soft" or "Drop".
constexpr const char* entity_stop_cause_name(EntityStopCause cause) noexcept {
  switch (cause) {
    case EntityStopCause::Idle:
      return "Idle";
    case EntityStopCause::Soft:
      return "Soft";
    case EntityStopCause::Drop:
      return "Drop";
  }
  return "Drop";
}

}  // namespace corvane_blobs::store::fs
