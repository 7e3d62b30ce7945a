#pragma once
// The registry of live transactions: the one live write transaction, the live read transactions
// (counted per transaction id) and the valid savepoints. Beginning a write transaction waits here
// while another is live; the commit asks it up to which transaction freed pages may be reused.
//
// Shared by reference count (the database, every `TransactionGuard`). Lock order: its mutex may be
// held while the page manager's state lock is taken, never the reverse. Functions that hold the mutex
// are noexcept, so a failure inside stops the process rather than leaving the registry half-updated.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "mosk/error.h"
#include "mosk/types.h"

namespace mosk {

namespace tree_store::page_store {
class PageManager;
}

class TransactionTracker {
 public:
  // `next_transaction_id` is the last committed id + 1 (an open passes that).
  explicit TransactionTracker(TransactionId next_transaction_id);

  // Waits until no write transaction is live, then raises the counter and hands out its new value: the
  // first write transaction after `TransactionTracker(last committed + 1)` gets last committed + 2.
  TransactionId start_write_transaction() noexcept;
  // `id` must be the live write transaction; wakes one waiter.
  void end_write_transaction(TransactionId id) noexcept;
  // Registers a reader on the latest committed id.
  Result<TransactionId, StorageError> register_read_transaction(tree_store::page_store::PageManager& pages) noexcept;
  // `id` must be registered.
  void deallocate_read_transaction(TransactionId id) noexcept;
  // A loaded persistent savepoint: counts as a reader of its transaction until the database closes.
  void register_persistent_savepoint(SavepointId savepoint, TransactionId id) noexcept;
  bool has_valid_savepoints() const noexcept;
  std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint() const noexcept;
  std::optional<TransactionId> oldest_live_read_transaction() const noexcept;
  // Requires no valid savepoint.
  void restore_savepoint_counter_state(SavepointId next) noexcept;
  // Freed pages of transactions below this bound may be reused by `committing`.
  TransactionId free_until(TransactionId committing) const noexcept;

  std::optional<TransactionId> live_write_transaction() const noexcept;
  SavepointId next_savepoint_id() const noexcept;
  std::uint64_t read_count(TransactionId id) const noexcept;

 private:
  mutable std::mutex mutex_;
  std::condition_variable live_write_transaction_available_;
  // The id handed to the most recently started write transaction (the constructor's argument until
  // the first one starts); the next one gets this + 1.
  TransactionId next_transaction_id_;
  std::optional<TransactionId> live_write_transaction_;
  std::map<TransactionId, std::uint64_t> live_read_transactions_;
  SavepointId next_savepoint_id_{0};
  std::map<SavepointId, TransactionId> valid_savepoints_;
};

// The token of one transaction, shared by the transaction and everything opened from it; releasing the
// last reference ends the transaction in the tracker. A guard without id or tracker releases nothing.
class TransactionGuard {
 public:
  static std::shared_ptr<TransactionGuard> read(std::shared_ptr<TransactionTracker> tracker, TransactionId id);
  static std::shared_ptr<TransactionGuard> write(std::shared_ptr<TransactionTracker> tracker, TransactionId id);
  // For internal read-only views.
  static std::shared_ptr<TransactionGuard> fake();
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  std::optional<TransactionId> id() const noexcept { return id_; }
  bool is_write() const noexcept { return is_write_; }

 private:
  TransactionGuard(std::optional<TransactionId> id, std::shared_ptr<TransactionTracker> tracker, bool is_write)
      : id_(id), tracker_(std::move(tracker)), is_write_(is_write) {}
  std::optional<TransactionId> id_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool is_write_;
};

}  // namespace mosk
