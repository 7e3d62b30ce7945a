#pragma once
// The one live write transaction: it owns the next transaction id and writable copies of the user and
// the system table catalogues, each with its own freed-page list and allocated-page record. It ends by
// commit or `abort`; dropping one that did neither rolls it back, so an uncommitted transaction leaves
// no trace: every page it allocated returns to the allocator and none of its writes reaches the file.
//
// While it lives the tracker's live write transaction is its id; a second `begin_write_transaction`
// waits until the guard of this one is released (when the object and everything sharing its guard are
// gone). Each catalogue is reached only through `with_user_tables` / `with_system_tables`, under that
// side's mutex; the two are never held together by this type.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "mosk/error.h"
#include "mosk/transaction_tracker.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "mosk/tree_store/table_tree.h"

namespace mosk::tree_store {

class WriteTransaction {
 public:
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Rolls back unless committed or aborted; see `abort`. With `needs_recovery` set only the staged
  // table roots are dropped (the page manager's state is not trusted; the next open repairs), and
  // while an exception unwinds nothing is attempted.
  ~WriteTransaction();

  // Ends the transaction without trace: drops the staged table roots, closes the allocated-page
  // records and returns every page allocated since the last commit. Requires `needs_recovery` clear.
  // Never fails; the write registration ends when this object goes away.
  Result<void, StorageError> abort();

  // Makes the transaction's changes the database's new latest state, durably (one flush and sync;
  // two-phase or quick repair: the pages and the new slot are synced before it becomes primary). Pages
  // the transaction stopped using are listed and released by a later commit once no reader can reach
  // them. Quick repair also saves the allocator state, so the next open can skip the full repair.
  //
  // The transaction is completed whatever the result; drop it afterwards, which ends the write
  // registration. Refusals: `PreviousIo` / `DatabaseClosed` when the file failed or an earlier commit
  // failed part-way (the database must be reopened); a transaction whose tree change failed earlier
  // (see `failed`) is rolled back and refused with `Corrupted`. Any failure during the commit leaves
  // the previous commit as the latest state and stops further commits until the database is reopened.
  Result<void, StorageError> commit();

  // A user table is about to be opened for writing. Without a valid savepoint no later commit keeps
  // the record of allocated pages, so the user side stops recording them.
  void mark_dirty() noexcept;

  template <class F>
  decltype(auto) with_user_tables(F&& f) {
    std::lock_guard lock(user_.mutex);
    return std::forward<F>(f)(user_.tree);
  }
  template <class F>
  decltype(auto) with_system_tables(F&& f) {
    std::lock_guard lock(system_.mutex);
    return std::forward<F>(f)(system_.tree);
  }
  // The shared state of each side's trees (freed pages, allocated pages, the failure mark).
  const std::shared_ptr<WriteState>& user_state() const noexcept { return user_.state; }
  const std::shared_ptr<WriteState>& system_state() const noexcept { return system_.state; }

  TransactionId transaction_id() const noexcept { return id_; }
  const std::shared_ptr<TransactionGuard>& guard() const noexcept { return guard_; }
  const std::shared_ptr<TransactionTracker>& tracker() const noexcept { return tracker_; }
  page_store::PageManager& page_manager() const noexcept { return *pages_; }
  // A failed insert or remove in either catalogue or any of their tables: the commit must refuse.
  bool failed() const noexcept { return user_.state->failed.load() || system_.state->failed.load(); }
  bool dirty() const noexcept { return dirty_; }
  bool completed() const noexcept { return completed_; }
  page_store::ShrinkPolicy shrink_policy() const noexcept { return shrink_policy_; }
  void set_shrink_policy(page_store::ShrinkPolicy p) noexcept { shrink_policy_ = p; }
  bool two_phase_commit() const noexcept { return two_phase_commit_; }
  void set_two_phase_commit(bool on) noexcept { two_phase_commit_ = on; }
  bool quick_repair() const noexcept { return quick_repair_; }
  void set_quick_repair(bool on) noexcept { quick_repair_ = on; }
  // Set by the commit before it runs, so that dropping the transaction does nothing more.
  void set_completed() noexcept { completed_ = true; }

 private:
  friend Result<std::unique_ptr<WriteTransaction>, StorageError> begin_write_transaction(
      std::shared_ptr<page_store::PageManager>, std::shared_ptr<TransactionTracker>);

  struct Side {
    Side(std::optional<page_store::TreeRoot> root, page_store::PageManager& pages, std::shared_ptr<WriteState> s)
        : state(s), tree(root, pages, std::move(s)) {}
    std::mutex mutex;
    std::shared_ptr<WriteState> state;
    TableTree tree;  // guarded by mutex
  };

  WriteTransaction(std::shared_ptr<page_store::PageManager> pages, std::shared_ptr<TransactionTracker> tracker,
                   TransactionId id, std::shared_ptr<TransactionGuard> guard, std::shared_ptr<WriteState> user,
                   std::shared_ptr<WriteState> system);
  void abort_write_transaction() noexcept;
  void clear_pending_updates() noexcept;
  Result<void, StorageError> commit_write_transaction();
  Result<void, StorageError> save_allocator_state(TableTree& system);
  Result<void, StorageError> store_system_freed_pages(BtreeMut& table, std::uint64_t& pagination);

  // Declared first so that they are let go last, after both catalogues.
  std::shared_ptr<page_store::PageManager> pages_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<TransactionGuard> guard_;
  TransactionId id_;
  Side user_;
  Side system_;
  bool dirty_ = false;
  page_store::ShrinkPolicy shrink_policy_ = page_store::ShrinkPolicy::Default;
  bool completed_ = false;
  bool two_phase_commit_ = false;
  bool quick_repair_ = false;
};

// Commits `txn` (see `WriteTransaction::commit`) and lets it go.
Result<void, StorageError> commit_write_transaction(std::unique_ptr<WriteTransaction> txn);

// Begins the write transaction over the latest commit, waiting while another is live. A file that
// already failed refuses at once, without waiting: `DatabaseClosed` once closed, else `PreviousIo`.
Result<std::unique_ptr<WriteTransaction>, StorageError> begin_write_transaction(
    std::shared_ptr<page_store::PageManager> pages, std::shared_ptr<TransactionTracker> tracker);

}  // namespace mosk::tree_store
