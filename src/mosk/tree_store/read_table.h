#pragma once
// A table of the user catalogue opened for reading in a read transaction. It holds the transaction's
// guard (so the snapshot stays registered while the handle lives) and a read-only tree over the
// table's committed root, whose pages it reads without searching the write buffer.

#include <string>

#include "mosk/error.h"
#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/read_transaction.h"
#include "mosk/tree_store/table_definition.h"
#include "mosk/tree_store/table_error.h"

namespace mosk::tree_store {

class ReadTable {
 public:
  // Opens `name`, checked against the kind, type names and fixed widths of `requested` (whose root and
  // length are ignored); `order` is the key type's order. `TableDoesNotExist` when the snapshot has no
  // such table, the check's error on a mismatch, `Storage` when the root page cannot be read. A table
  // without a root reads no page.
  static Result<ReadTable, TableError> open(const ReadTransaction& txn, const std::string& name,
                                            const TableDefinition& requested, KeyOrder order = bytewise_order);

  const std::string& name() const noexcept { return name_; }
  const Btree& tree() const noexcept { return tree_; }
  // The entry count recorded for the table in the snapshot.
  std::uint64_t length() const noexcept { return tree_.root() ? tree_.root()->length : 0; }

 private:
  ReadTable(Btree tree, std::string name) : tree_(std::move(tree)), name_(std::move(name)) {}
  Btree tree_;
  std::string name_;
};

}  // namespace mosk::tree_store
