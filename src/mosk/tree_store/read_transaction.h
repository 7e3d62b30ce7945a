#pragma once
// A read transaction: a snapshot of the latest commit. Its id stays registered in the tracker (so the
// pages it can reach stay out of reuse) until the transaction and everything sharing its guard are
// gone; it never blocks writers. Safe to begin from any thread while a write transaction is live.

#include <memory>
#include <optional>
#include <string>

#include "mosk/error.h"
#include "mosk/transaction_tracker.h"
#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "mosk/tree_store/table_definition.h"
#include "mosk/tree_store/table_error.h"

namespace mosk::tree_store {

class ReadTransaction {
 public:
  // The committed definition of `name` in the snapshot's user catalogue, checked as `TableTree::get_table`.
  Result<std::optional<TableDefinition>, TableError> get_table(const std::string& name, TableKind kind) const;

  // Shared with every table opened from the transaction.
  const std::shared_ptr<TransactionGuard>& guard() const noexcept { return guard_; }
  const std::shared_ptr<page_store::PageManager>& page_manager() const noexcept { return pages_; }
  // The user catalogue as of the snapshot.
  const Btree& catalogue() const noexcept { return tree_; }

 private:
  friend Result<ReadTransaction, StorageError> begin_read_transaction(std::shared_ptr<page_store::PageManager>,
                                                                     std::shared_ptr<TransactionTracker>);
  ReadTransaction(std::shared_ptr<TransactionGuard> guard, std::shared_ptr<page_store::PageManager> pages, Btree tree)
      : guard_(std::move(guard)), pages_(std::move(pages)), tree_(std::move(tree)) {}

  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<page_store::PageManager> pages_;
  Btree tree_;
};

// Registers a reader on the latest commit and opens its user catalogue (from the file, not the write
// buffer). A failure to read the catalogue's root is returned and unregisters the reader.
Result<ReadTransaction, StorageError> begin_read_transaction(std::shared_ptr<page_store::PageManager> pages,
                                                             std::shared_ptr<TransactionTracker> tracker);

}  // namespace mosk::tree_store
