/*
 * Holds one network state that the test replaces and the monitor reads, with an optional sender
 * for change notices. Watching installs the sender and stopping drops it; state changes work
 * either way. One mutex guards every field, since both sides call in from different threads.
 */
#include "support/netmon/scripted_network.h"

namespace test_support::netmon {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;
using platform::netmon::State;

void ScriptedNetwork::change(State next) {
  std::lock_guard lock(mu_);
  state_ = std::move(next);
  // The state is stored first, so a reader woken by the notice finds it. The send result can be
  // ignored, because the state remains readable.
  if (changed_) (void)changed_->try_send(std::monostate{});
}

void ScriptedNetwork::change_quietly(State next) {
  std::lock_guard lock(mu_);
  state_ = std::move(next);
}

void ScriptedNetwork::notify() {
  std::lock_guard lock(mu_);
  if (changed_) (void)changed_->try_send(std::monostate{});
}

void ScriptedNetwork::fail_reads(std::size_t n) {
  std::lock_guard lock(mu_);
  // Replaces any remaining count rather than adding to it; 0 cancels pending failures.
  failing_ = n;
}

std::size_t ScriptedNetwork::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

bool ScriptedNetwork::watching() const {
  std::lock_guard lock(mu_);
  return changed_.has_value();
}

Result<State, IoError> ScriptedNetwork::read() {
  std::lock_guard lock(mu_);
  // Counted before the failure check: after fail_reads(2), three reads give two errors and a
  // state, and reads() returns 3.
  ++reads_;
  if (failing_ > 0) {
    --failing_;
    return tl::unexpected(IoError(IoKind::Other, "scripted read failure"));
  }
  return state_;
}

Result<void, IoError> ScriptedNetwork::watch(platform::async::Runtime&,
                                             platform::async::Sender<std::monostate> changed) {
  std::lock_guard lock(mu_);
  // A second call replaces the earlier sender.
  changed_.emplace(std::move(changed));
  return {};
}

void ScriptedNetwork::stop() {
  std::lock_guard lock(mu_);
  changed_.reset();
}

}  // namespace test_support::netmon
