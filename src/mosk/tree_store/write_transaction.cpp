#include "mosk/tree_store/write_transaction.h"

#include <exception>

namespace mosk::tree_store {

using page_store::AllocatedPageTracker;

Result<std::unique_ptr<WriteTransaction>, StorageError> begin_write_transaction(
    std::shared_ptr<page_store::PageManager> pages, std::shared_ptr<TransactionTracker> tracker) {
  if (pages->storage().io_failed()) return unexpected(pages->storage().refusal());
  const TransactionId id = tracker->start_write_transaction();
  auto guard = TransactionGuard::write(tracker, id);
  auto user = std::make_shared<WriteState>();
  user->allocated.tracker = AllocatedPageTracker::tracking();
  auto system = std::make_shared<WriteState>();
  system->allocated.tracker = AllocatedPageTracker::ignoring();
  return std::unique_ptr<WriteTransaction>(new WriteTransaction(std::move(pages), std::move(tracker), id,
                                                                std::move(guard), std::move(user),
                                                                std::move(system)));
}

WriteTransaction::WriteTransaction(std::shared_ptr<page_store::PageManager> pages,
                                   std::shared_ptr<TransactionTracker> tracker, TransactionId id,
                                   std::shared_ptr<TransactionGuard> guard, std::shared_ptr<WriteState> user,
                                   std::shared_ptr<WriteState> system)
    : pages_(std::move(pages)),
      tracker_(std::move(tracker)),
      guard_(std::move(guard)),
      id_(id),
      user_(pages_->get_data_root(), *pages_, std::move(user)),
      system_(pages_->get_system_root(), *pages_, std::move(system)) {}

WriteTransaction::~WriteTransaction() {
  if (completed_) return;
  if (std::uncaught_exceptions() != 0) return;
  if (pages_->needs_recovery()) {
    clear_pending_updates();
    return;
  }
  abort_write_transaction();
}

Result<void, StorageError> WriteTransaction::abort() {
  completed_ = true;
  abort_write_transaction();
  return {};
}

void WriteTransaction::clear_pending_updates() noexcept {
  {
    std::lock_guard lock(user_.mutex);
    user_.tree.clear_pending_updates();
  }
  std::lock_guard lock(system_.mutex);
  system_.tree.clear_pending_updates();
}

void WriteTransaction::abort_write_transaction() noexcept {
  clear_pending_updates();
  pages_->rollback_uncommitted_writes();
}

void WriteTransaction::mark_dirty() noexcept {
  dirty_ = true;
  if (tracker_->has_valid_savepoints()) return;
  std::lock_guard lock(user_.state->allocated.mutex);
  user_.state->allocated.tracker = AllocatedPageTracker::ignoring();
}

}  // namespace mosk::tree_store
