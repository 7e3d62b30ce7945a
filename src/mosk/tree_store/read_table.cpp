/*
 * Turns a catalogue name into a readable table: the definition is looked up in the snapshot,
 * checked, and its root opened as a tree that shares the transaction's guard.
 */
#include "mosk/tree_store/read_table.h"

namespace mosk::tree_store {

Result<ReadTable, TableError> ReadTable::open(const ReadTransaction& txn, const std::string& name,
                                              const TableDefinition& requested, KeyOrder order) {
  auto def = txn.get_table(name, requested.kind);
  if (!def) return unexpected(std::move(def.error()));
  if (!*def) return unexpected(TableError::does_not_exist(name));
  if (auto typed = (*def)->check_types(requested, name); !typed) return unexpected(std::move(typed.error()));
  // Widths come from the stored definition just checked; the order comes from the caller.
  const TreeSpec spec{(*def)->fixed_key_width, (*def)->fixed_value_width, order};
  auto tree = Btree::make((*def)->root, page_store::PageHint::Clean, txn.guard(), *txn.page_manager(), spec);
  if (!tree) return unexpected(TableError(std::move(tree.error())));
  return ReadTable(std::move(*tree), name);
}

}  // namespace mosk::tree_store
