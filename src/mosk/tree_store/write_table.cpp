/*
 * Opens a user table as a tree that continues from its latest root, and on destruction stages the
 * resulting root in the catalogue.
 */
#include "mosk/tree_store/write_table.h"

#include <fmt/format.h>

namespace mosk::tree_store {

Result<WriteTable, TableError> WriteTable::open(WriteTransaction& txn, const std::string& name,
                                                const TableDefinition& requested, KeyOrder order,
                                                platform::error::Location where) {
  txn.mark_dirty();
  TableDefinition fresh = requested;
  fresh.root.reset();
  fresh.table_length = 0;
  using Root = std::optional<page_store::TreeRoot>;
  auto root = txn.with_user_tables([&](TableTree& catalogue) -> Result<Root, TableError> {
    auto def = catalogue.get_or_create_table(name, fresh);
    if (!def) return unexpected(std::move(def.error()));
    // Types are checked before the name is marked open, so a mismatch leaves nothing to close: no
    // handle exists yet whose destructor would do it.
    if (auto typed = def->check_types(requested, name); !typed) return unexpected(std::move(typed.error()));
    if (auto opened = catalogue.mark_open(name, fmt::format("{}:{}", where.file, where.line)); !opened) {
      return unexpected(std::move(opened.error()));
    }
    // The stored record lags behind until the commit flushes, so a root staged by an earlier
    // handle wins, even when it is none (an emptied table).
    if (auto staged = catalogue.staged_update(name)) return staged->first;
    return def->root;
  });
  if (!root) return unexpected(std::move(root.error()));
  const TreeSpec spec{requested.fixed_key_width, requested.fixed_value_width, order};
  return WriteTable(txn, name, BtreeMut(*root, spec, txn.page_manager(), txn.user_state()));
}

WriteTable::~WriteTable() {
  // A moved-from handle has a null `txn_`; only the handle that took over closes the name and
  // stages the root.
  if (txn_ == nullptr) return;
  txn_->with_user_tables([&](TableTree& catalogue) {
    catalogue.mark_closed(name_);
    const auto& root = tree_.root();
    catalogue.stage_update(name_, root, root ? root->length : 0);
  });
}

}  // namespace mosk::tree_store
