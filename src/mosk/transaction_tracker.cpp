/*
 * Tracks who is alive: one optional write transaction, a count of readers per transaction id and a
 * map of savepoints, all behind one mutex. A writer waits on the condition variable until the
 * write slot is empty, and ending a write empties the slot and wakes a waiter. The reader map is
 * ordered by id, so its first entry is the oldest snapshot still in use, and free_until builds its
 * bound from that entry. Guards close the loop: each holds an id that was registered beforehand,
 * and its destructor calls the matching release.
 */
#include "mosk/transaction_tracker.h"

#include "mosk/tree_store/page_store/page_manager.h"
#include "platform/error/assert.h"

namespace mosk {

TransactionTracker::TransactionTracker(TransactionId next_transaction_id)
    : next_transaction_id_(next_transaction_id) {}

TransactionId TransactionTracker::start_write_transaction() noexcept {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex while blocked, so end_write_transaction can get in, and it tests
  // the slot again after each wake-up.
  live_write_transaction_available_.wait(lock, [&] { return !live_write_transaction_.has_value(); });
  next_transaction_id_ = next_transaction_id_.next();
  live_write_transaction_ = next_transaction_id_;
  return next_transaction_id_;
}

void TransactionTracker::end_write_transaction(TransactionId id) noexcept {
  {
    std::lock_guard lock(mutex_);
    KESTRUNE_ASSERT(live_write_transaction_.has_value(), "a write transaction is live when one ends");
    KESTRUNE_ASSERT(*live_write_transaction_ == id, "the ending write transaction is the live one");
    live_write_transaction_.reset();
  }
  // The inner scope has already released the mutex, so the woken writer does not run straight into
  // it.
  live_write_transaction_available_.notify_one();
}

Result<TransactionId, StorageError> TransactionTracker::register_read_transaction(
    tree_store::page_store::PageManager& pages) noexcept {
  std::lock_guard lock(mutex_);
  // The id is read and counted under one hold of the mutex. Otherwise a free_until call between
  // the two steps could miss this reader and return a bound above its snapshot.
  auto id = pages.last_committed_transaction_id();
  if (!id) return id;
  ++live_read_transactions_[*id];
  return *id;
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) noexcept {
  std::lock_guard lock(mutex_);
  auto it = live_read_transactions_.find(id);
  KESTRUNE_ASSERT(it != live_read_transactions_.end(), "a released read transaction is registered");
  // The entry must go at zero, because oldest_live_read_transaction takes the first key without
  // looking at its count.
  if (--it->second == 0) live_read_transactions_.erase(it);
}

void TransactionTracker::register_persistent_savepoint(SavepointId savepoint, TransactionId id) noexcept {
  std::lock_guard lock(mutex_);
  ++live_read_transactions_[id];
  valid_savepoints_[savepoint] = id;
}

bool TransactionTracker::has_valid_savepoints() const noexcept {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint() const noexcept {
  std::lock_guard lock(mutex_);
  if (valid_savepoints_.empty()) return std::nullopt;
  return *valid_savepoints_.begin();
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const noexcept {
  std::lock_guard lock(mutex_);
  if (live_read_transactions_.empty()) return std::nullopt;
  return live_read_transactions_.begin()->first;
}

void TransactionTracker::restore_savepoint_counter_state(SavepointId next) noexcept {
  std::lock_guard lock(mutex_);
  KESTRUNE_ASSERT(valid_savepoints_.empty(), "the savepoint counter is restored before any savepoint loads");
  next_savepoint_id_ = next;
}

// The bound is exclusive. With readers on 5 and 8 and 10 committing, the result is 6; with no
// reader it is 10. The mutex is taken inside oldest_live_read_transaction and is not recursive, so
// it must not be held here.
TransactionId TransactionTracker::free_until(TransactionId committing) const noexcept {
  auto oldest = oldest_live_read_transaction();
  return oldest ? oldest->next() : committing;
}

std::optional<TransactionId> TransactionTracker::live_write_transaction() const noexcept {
  std::lock_guard lock(mutex_);
  return live_write_transaction_;
}

SavepointId TransactionTracker::next_savepoint_id() const noexcept {
  std::lock_guard lock(mutex_);
  return next_savepoint_id_;
}

std::uint64_t TransactionTracker::read_count(TransactionId id) const noexcept {
  std::lock_guard lock(mutex_);
  auto it = live_read_transactions_.find(id);
  return it == live_read_transactions_.end() ? 0 : it->second;
}

// Registers nothing itself: the id must already be counted, since the destructor takes one count
// away.
std::shared_ptr<TransactionGuard> TransactionGuard::read(std::shared_ptr<TransactionTracker> tracker,
                                                         TransactionId id) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(tracker), false));
}

std::shared_ptr<TransactionGuard> TransactionGuard::write(std::shared_ptr<TransactionTracker> tracker,
                                                          TransactionId id) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(tracker), true));
}

std::shared_ptr<TransactionGuard> TransactionGuard::fake() {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::nullopt, nullptr, false));
}

TransactionGuard::~TransactionGuard() {
  if (!id_ || !tracker_) return;
  if (is_write_) {
    tracker_->end_write_transaction(*id_);
  } else {
    tracker_->deallocate_read_transaction(*id_);
  }
}

}  // namespace mosk
