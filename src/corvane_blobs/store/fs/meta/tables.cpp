#include "corvane_blobs/store/fs/meta/tables.h"

namespace corvane_blobs::store::fs::meta {

namespace {

using mosk::tree_store::StoredTypeName;
using mosk::tree_store::TableDefinition;
using mosk::tree_store::TableKind;
using mosk::tree_store::TreeSpec;

StoredTypeName stored_name(const ExpectedTypeName& t) {
  return t.internal ? StoredTypeName::bytes_type() : StoredTypeName::make(std::string(t.name));
}

TreeSpec spec_of(const ExpectedTable& t) { return TreeSpec{t.key_width, t.value_width, mosk::tree_store::bytewise_order}; }

TableDefinition fresh_definition(const ExpectedTable& t) {
  TableDefinition d;
  d.kind = TableKind::Table;
  d.fixed_key_width = t.key_width;
  d.fixed_value_width = t.value_width;
  d.key_type = stored_name(t.key_type);
  d.value_type = stored_name(t.value_type);
  return d;
}

}  // namespace

mosk::Result<void, TableError> check_definition(const ExpectedTable& expected, const TableDefinition& stored) {
  if (stored.key_type != stored_name(expected.key_type) || stored.value_type != stored_name(expected.value_type)) {
    return mosk::unexpected(TableError::type_mismatch(std::string(expected.name), stored.key_type, stored.value_type));
  }
  if (stored.fixed_key_width != expected.key_width) {
    return mosk::unexpected(
        TableError::type_definition_changed(stored_name(expected.key_type), stored.key_alignment, stored.fixed_key_width));
  }
  if (stored.fixed_value_width != expected.value_width) {
    return mosk::unexpected(TableError::type_definition_changed(stored_name(expected.value_type),
                                                                stored.value_alignment, stored.fixed_value_width));
  }
  return {};
}

mosk::Result<MetaWriteTable, TableError> MetaWriteTable::open(mosk::tree_store::WriteTransaction& txn,
                                                              const ExpectedTable& expected) {
  const std::string name(expected.name);
  auto def = txn.with_user_tables([&](mosk::tree_store::TableTree& catalogue) {
    return catalogue.get_or_create_table(name, fresh_definition(expected));
  });
  if (!def) return mosk::unexpected(std::move(def.error()));
  if (auto ok = check_definition(expected, *def); !ok) return mosk::unexpected(std::move(ok.error()));
  txn.mark_dirty();
  mosk::tree_store::BtreeMut tree(def->root, spec_of(expected), txn.page_manager(), txn.user_state());
  return MetaWriteTable(txn, name, std::move(tree));
}

StorageResult<RangeIter> MetaWriteTable::range(const Bound& start, const Bound& end) const {
  const auto& root = tree_.root();
  return RangeIter::make(tree_.page_manager(), root ? std::optional(root->page_number) : std::nullopt, tree_.spec(),
                         mosk::tree_store::page_store::PageHint::None, start, end);
}

void MetaWriteTable::close() {
  txn_->with_user_tables([&](mosk::tree_store::TableTree& catalogue) {
    catalogue.stage_update(name_, tree_.root(), len());
  });
}

mosk::Result<std::unique_ptr<MetaTables>, TableError> MetaTables::open(mosk::tree_store::WriteTransaction& txn,
                                                                       DeleteSet::Tx& delete_tx) {
  auto blobs = MetaWriteTable::open(txn, kBlobsTable);
  if (!blobs) return mosk::unexpected(std::move(blobs.error()));
  auto tags = MetaWriteTable::open(txn, kTagsTable);
  if (!tags) return mosk::unexpected(std::move(tags.error()));
  auto data = MetaWriteTable::open(txn, kInlineDataTable);
  if (!data) return mosk::unexpected(std::move(data.error()));
  auto outboard = MetaWriteTable::open(txn, kInlineOutboardTable);
  if (!outboard) return mosk::unexpected(std::move(outboard.error()));
  return std::unique_ptr<MetaTables>(
      new MetaTables(std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard), delete_tx));
}

void MetaTables::close() {
  blobs.close();
  tags.close();
  inline_data.close();
  inline_outboard.close();
}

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
mosk::Result<mosk::tree_store::Btree, TableError> open_read(const mosk::tree_store::ReadTransaction& txn,
                                                            const ExpectedTable& expected) {
  const std::string name(expected.name);
  auto def = txn.get_table(name, TableKind::Table);
  if (!def) return mosk::unexpected(std::move(def.error()));
  if (!*def) return mosk::unexpected(TableError::does_not_exist(name));
  if (auto ok = check_definition(expected, **def); !ok) return mosk::unexpected(std::move(ok.error()));
  auto tree = mosk::tree_store::Btree::make((*def)->root, mosk::tree_store::page_store::PageHint::Clean, txn.guard(),
                                            *txn.page_manager(), spec_of(expected));
  if (!tree) return mosk::unexpected(TableError(std::move(tree.error())));
  return std::move(*tree);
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

const mosk::tree_store::Btree& ReadMetaTables::of(TableId table) const {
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

}  // namespace corvane_blobs::store::fs::meta
