#pragma once
// A table of the user catalogue opened for writing in the write transaction. While the handle lives
// the name is open: a second open in the same transaction is refused with `TableAlreadyOpen`, naming
// where the first was opened. Dropping the handle stages the table's root and length in the catalogue
// (only staged states reach the catalogue at commit) and closes the name, so the table can be opened
// again and continues from the staged root. Every handle is dropped before the transaction commits or
// ends.

#include <memory>
#include <string>
#include <utility>

#include "mosk/error.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/table_definition.h"
#include "mosk/tree_store/table_error.h"
#include "mosk/tree_store/write_transaction.h"

namespace mosk::tree_store {

class WriteTable {
 public:
  // Opens `name`, creating it from `requested` (kind, type names and widths; root and length
  // ignored) when the catalogue lacks it; a stored table is checked against `requested` as
  // `ReadTable::open` does. `order` is the key type's order.
  static Result<WriteTable, TableError> open(WriteTransaction& txn, const std::string& name,
                                             const TableDefinition& requested, KeyOrder order = bytewise_order,
                                             platform::error::Location where = platform::error::Location::current());
  WriteTable(WriteTable&& other) noexcept
      : txn_(std::exchange(other.txn_, nullptr)), name_(std::move(other.name_)), tree_(std::move(other.tree_)) {}
  WriteTable& operator=(WriteTable&&) = delete;
  ~WriteTable();

  const std::string& name() const noexcept { return name_; }
  BtreeMut& tree() noexcept { return tree_; }
  const BtreeMut& tree() const noexcept { return tree_; }

 private:
  WriteTable(WriteTransaction& txn, std::string name, BtreeMut tree)
      : txn_(&txn), name_(std::move(name)), tree_(std::move(tree)) {}
  WriteTransaction* txn_;
  std::string name_;
  BtreeMut tree_;
};

}  // namespace mosk::tree_store
