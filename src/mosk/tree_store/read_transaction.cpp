/*
 * Starts snapshot reads by registering a reader, wrapping its id in a guard and opening the
 * catalogue tree under that guard; later table lookups go through this tree.
 */
#include "mosk/tree_store/read_transaction.h"

#include "mosk/tree_store/table_tree.h"

namespace mosk::tree_store {

Result<ReadTransaction, StorageError> begin_read_transaction(std::shared_ptr<page_store::PageManager> pages,
                                                             std::shared_ptr<TransactionTracker> tracker) {
  // Registration comes before the root is read, so that the root's pages are already protected
  // from reuse when the tree is opened.
  auto id = tracker->register_read_transaction(*pages);
  if (!id) return unexpected(std::move(id.error()));
  auto guard = TransactionGuard::read(std::move(tracker), *id);
  auto tree = Btree::make(pages->get_data_root(), page_store::PageHint::Clean, guard, *pages, kCatalogueSpec);
  // Returning here drops the last reference to the guard, which unregisters the reader.
  if (!tree) return unexpected(std::move(tree.error()));
  return ReadTransaction(std::move(guard), std::move(pages), std::move(*tree));
}

Result<std::optional<TableDefinition>, TableError> ReadTransaction::get_table(const std::string& name,
                                                                             TableKind kind) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  auto stored = tree_.get(Bytes(p, name.size()));
  if (!stored) return unexpected(TableError(std::move(stored.error())));
  return decode_catalogue_entry(std::move(*stored), kind, name);
}

}  // namespace mosk::tree_store
