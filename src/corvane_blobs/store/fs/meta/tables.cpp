/*
 * Opens the four metadata tables in a write or a read transaction and directs each lookup to the
 * right one by its TableId. Both sides build the engine's definition from the same ExpectedTable,
 * so they ask for the same names, types and widths. The write side first checks the tables as a
 * group, then opens them, and has to be closed before its transaction commits. The read side
 * creates nothing and shares ownership of the page manager its trees read through.
 */
#include "corvane_blobs/store/fs/meta/tables.h"

namespace corvane_blobs::store::fs::meta {

namespace {

using mosk::tree_store::StoredTypeName;
using mosk::tree_store::TableDefinition;
using mosk::tree_store::TableKind;

// For an internal type the name's text is ignored and the engine's bytes type is used, which fits
// `kBytesType`, the one internal type in the expected tables. Another internal type would need its
// own case here.
StoredTypeName stored_name(const ExpectedTypeName& t) {
  return t.internal ? StoredTypeName::bytes_type() : StoredTypeName::make(std::string(t.name));
}

}  // namespace

// An absent width means variable length: "tags-0" has variable keys and values of 33 bytes,
// "blobs-0" has keys of 32 bytes and variable values. Fields not set here keep the defaults of
// TableDefinition.
TableDefinition table_definition(const ExpectedTable& t) {
  TableDefinition d;
  d.kind = TableKind::Table;
  d.fixed_key_width = t.key_width;
  d.fixed_value_width = t.value_width;
  d.key_type = stored_name(t.key_type);
  d.value_type = stored_name(t.value_type);
  return d;
}

mosk::Result<MetaWriteTable, TableError> MetaWriteTable::open(mosk::tree_store::WriteTransaction& txn,
                                                              const ExpectedTable& expected) {
  auto table = mosk::tree_store::WriteTable::open(txn, std::string(expected.name), table_definition(expected));
  if (!table) return mosk::unexpected(std::move(table.error()));
  return MetaWriteTable(std::move(*table));
}

StorageResult<RangeIter> MetaWriteTable::range(const Bound& start, const Bound& end) const {
  // A table without entries may have no root, which is passed on as no page number; `len` counts
  // the same case as 0.
  const auto& root = tree().root();
  return RangeIter::make(tree().page_manager(), root ? std::optional(root->page_number) : std::nullopt, tree().spec(),
                         mosk::tree_store::page_store::PageHint::None, start, end);
}

mosk::Result<std::unique_ptr<MetaTables>, TableError> MetaTables::open(mosk::tree_store::WriteTransaction& txn,
                                                                       DeleteSet::Tx& delete_tx) {
  // The four tables are made together, in a database that holds none of them yet. Some of them found
  // without the others is damage (a name changed in the catalogue, a definition lost): an empty table
  // made in the missing one's place would hide that for good and orphan what it held.
  std::optional<std::string_view> missing;
  // In a new database this stays 0 and all four tables are created below. With only "blobs-0" and
  // "tags-0" present it ends at 2 while `missing` is "inline-data-0", and the open is refused.
  std::size_t found = 0;
  for (const ExpectedTable& t : kMetaTables) {
    const std::string name(t.name);
    // Looks in the catalogue because opening a table for writing would create a missing one and
    // hide the gap this loop is meant to find.
    auto def = txn.with_user_tables(
        [&](mosk::tree_store::TableTree& catalogue) { return catalogue.get_table(name, TableKind::Table); });
    if (!def) return mosk::unexpected(std::move(def.error()));
    if (!*def) {
      if (!missing) missing = t.name;
      continue;
    }
    // Existing definitions are compared before anything is created, so a mismatch is reported with
    // no new table made.
    if (auto typed = (*def)->check_types(table_definition(t), name); !typed) return mosk::unexpected(std::move(typed.error()));
    ++found;
  }
  if (missing && found > 0) {
    return mosk::unexpected(TableError(StorageError::corrupted(
        "the blob store's table '" + std::string(*missing) + "' is missing while its other tables are there")));
  }
  auto blobs = MetaWriteTable::open(txn, kBlobsTable);
  if (!blobs) return mosk::unexpected(std::move(blobs.error()));
  auto tags = MetaWriteTable::open(txn, kTagsTable);
  if (!tags) return mosk::unexpected(std::move(tags.error()));
  auto data = MetaWriteTable::open(txn, kInlineDataTable);
  if (!data) return mosk::unexpected(std::move(data.error()));
  auto outboard = MetaWriteTable::open(txn, kInlineOutboardTable);
  if (!outboard) return mosk::unexpected(std::move(outboard.error()));
  // Plain `new`, because std::make_unique cannot reach the private constructor. The result keeps a
  // reference to `delete_tx`, which must outlive it.
  return std::unique_ptr<MetaTables>(
      new MetaTables(std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard), delete_tx));
}

// Closing destroys each write table, which is what stages it. A later get or range would go
// through an empty optional, so this is the last use of the set.
void MetaTables::close() {
  blobs.close();
  tags.close();
  inline_data.close();
  inline_outboard.close();
}

// There is no default case, so a compiler that checks switches can point out a TableId added
// later; the last one leaves by `break` to give every path a return.
const MetaWriteTable& MetaTables::of(TableId table) const {
  switch (table) {
    case TableId::Blobs:
      return blobs;
    case TableId::Tags:
      return tags;
    case TableId::InlineData:
      return inline_data;
    case TableId::InlineOutboard:
      break;
  }
  return inline_outboard;
}

namespace {
// Unlike the write side there is no group check: the first table that cannot be opened ends the
// open with its own error.
mosk::Result<mosk::tree_store::ReadTable, TableError> open_read(const mosk::tree_store::ReadTransaction& txn,
                                                                const ExpectedTable& expected) {
  return mosk::tree_store::ReadTable::open(txn, std::string(expected.name), table_definition(expected));
}
}  // namespace

mosk::Result<std::unique_ptr<ReadMetaTables>, TableError> ReadMetaTables::open(
    const mosk::tree_store::ReadTransaction& txn) {
  auto blobs = open_read(txn, kBlobsTable);
  if (!blobs) return mosk::unexpected(std::move(blobs.error()));
  auto tags = open_read(txn, kTagsTable);
  if (!tags) return mosk::unexpected(std::move(tags.error()));
  auto data = open_read(txn, kInlineDataTable);
  if (!data) return mosk::unexpected(std::move(data.error()));
  auto outboard = open_read(txn, kInlineOutboardTable);
  if (!outboard) return mosk::unexpected(std::move(outboard.error()));
  return std::unique_ptr<ReadMetaTables>(
      new ReadMetaTables(txn.page_manager(), std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard)));
}

// Hands out the tree, not the table, since get and range read from the tree directly.
const mosk::tree_store::Btree& ReadMetaTables::of(TableId table) const {
  switch (table) {
    case TableId::Blobs:
      return blobs.tree();
    case TableId::Tags:
      return tags.tree();
    case TableId::InlineData:
      return inline_data.tree();
    case TableId::InlineOutboard:
      break;
  }
  return inline_outboard.tree();
}

}  // namespace corvane_blobs::store::fs::meta
