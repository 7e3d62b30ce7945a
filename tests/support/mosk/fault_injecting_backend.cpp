/*
 * Runs a storage backend on two byte vectors and makes one chosen call fail. Each file operation
 * takes the state's mutex, asks should_fail and only then touches the bytes, so an injected
 * failure changes no contents. Reads, writes and length changes work on the current bytes; a sync
 * copies them to the durable ones.
 */
#include "support/mosk/fault_injecting_backend.h"

#include <algorithm>

#include "support/mosk/memory_bytes.h"

namespace support::mosk {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;
using platform::error::unexpected;

namespace {
IoError injected() { return IoError(IoKind::Other, "injected failure", 5); }
}  // namespace

// Calls are numbered from 0 by the counter's value before the increment. With 7 calls made,
// fail_at(2) picks number 9: calls 7 and 8 pass, 9 fails and 10 passes again, since the counter
// has moved beyond it.
bool FaultInjectingBackend::should_fail() const {
  const std::uint64_t n = state_->calls++;
  if (state_->fail_call && *state_->fail_call == n) {
    ++state_->failures;
    return true;
  }
  return false;
}

Result<std::uint64_t, IoError> FaultInjectingBackend::len() const {
  std::lock_guard l(state_->mutex);
  if (should_fail()) return unexpected(injected());
  return state_->current.size();
}

Result<void, IoError> FaultInjectingBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::lock_guard l(state_->mutex);
  if (should_fail()) return unexpected(injected());
  return read_bytes(state_->current, offset, out);
}

Result<void, IoError> FaultInjectingBackend::set_len(std::uint64_t len) {
  std::lock_guard l(state_->mutex);
  if (should_fail()) return unexpected(injected());
  state_->current.resize(len, 0);
  return {};
}

Result<void, IoError> FaultInjectingBackend::sync_data() {
  std::lock_guard l(state_->mutex);
  if (should_fail()) return unexpected(injected());
  // Reached only when the sync succeeds; a failed one leaves the previous durable image.
  state_->durable = state_->current;
  return {};
}

Result<void, IoError> FaultInjectingBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard l(state_->mutex);
  if (should_fail()) return unexpected(injected());
  write_bytes(state_->current, offset, data);
  return {};
}

Result<void, IoError> FaultInjectingBackend::close() {
  std::lock_guard l(state_->mutex);
  if (should_fail()) return unexpected(injected());
  return {};
}

}  // namespace support::mosk
