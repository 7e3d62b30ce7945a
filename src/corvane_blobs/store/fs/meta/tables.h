#pragma once
// The four tables of the blob store's metadata database "blobs.db" as the engine must record them.
// They are part of the file format: a database created with them reopens only with exactly these
// names, stored type names and fixed widths (all tables normal, alignments 1).
//
// A stored type name is a classification (internal: a type the engine defines, such as "&[u8]";
// user-defined: every other name) and the name's text.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_blobs/store/fs/delete_set.h"
#include "mosk/error.h"
#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/drain_iter.h"
#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/read_table.h"
#include "mosk/tree_store/read_transaction.h"
#include "mosk/tree_store/table_error.h"
#include "mosk/tree_store/write_table.h"
#include "mosk/tree_store/write_transaction.h"

namespace corvane_blobs::store::fs::meta {

struct ExpectedTypeName {
  std::string_view name;
  bool internal = false;
};

struct ExpectedTable {
  std::string_view name;
  ExpectedTypeName key_type;
  std::optional<std::uint32_t> key_width;  // none: variable
  ExpectedTypeName value_type;
  std::optional<std::uint32_t> value_width;
};

inline constexpr ExpectedTypeName kHashType{"corvane_blobs::Hash", false};
inline constexpr ExpectedTypeName kBytesType{"&[u8]", true};

// Opened in this order; the first write transaction of a database creates any that is missing.
inline constexpr ExpectedTable kBlobsTable{"blobs-0", kHashType, 32, {"EntryState", false}, std::nullopt};
inline constexpr ExpectedTable kTagsTable{"tags-0", {"Tag", false}, std::nullopt, {"corvane_blobs::HashAndFormat", false}, 33};
inline constexpr ExpectedTable kInlineDataTable{"inline-data-0", kHashType, 32, kBytesType, std::nullopt};
inline constexpr ExpectedTable kInlineOutboardTable{"inline-outboard-0", kHashType, 32, kBytesType, std::nullopt};
inline constexpr std::array<ExpectedTable, 4> kMetaTables{kBlobsTable, kTagsTable, kInlineDataTable, kInlineOutboardTable};


using mosk::StorageError;
using mosk::tree_store::Bound;
using mosk::tree_store::Bytes;
using mosk::tree_store::RangeIter;
using mosk::tree_store::TableError;
using mosk::tree_store::ValueGuard;
template <class T>
using StorageResult = mosk::Result<T, StorageError>;

enum class TableId { Blobs, Tags, InlineData, InlineOutboard };

// The definition the engine records for `expected` (normal table, alignments 1, no root).
mosk::tree_store::TableDefinition table_definition(const ExpectedTable& expected);

// What the read commands need of a table set: point lookups and ascending ranges. Both views see
// one consistent state: a read transaction's snapshot, or the write transaction's uncommitted tables.
class MetaReadView {
 public:
  virtual ~MetaReadView() = default;
  virtual StorageResult<std::optional<ValueGuard>> get(TableId table, Bytes key) const = 0;
  virtual StorageResult<RangeIter> range(TableId table, const Bound& start, const Bound& end) const = 0;
};

// One of the four tables, open for writing in a write transaction. Every read sees the changes made
// before it in the same transaction. `close` stages the table's root and entry count for the commit;
// afterwards the table must not be used.
class MetaWriteTable {
 public:
  // Opens `expected.name` in the transaction, creating it when missing; a stored definition must match.
  static mosk::Result<MetaWriteTable, TableError> open(mosk::tree_store::WriteTransaction& txn,
                                                       const ExpectedTable& expected);

  StorageResult<std::optional<ValueGuard>> get(Bytes key) const { return tree().get(key); }
  StorageResult<std::optional<ValueGuard>> insert(Bytes key, Bytes value) { return tree().insert(key, value); }
  StorageResult<std::optional<ValueGuard>> remove(Bytes key) { return tree().remove(key); }
  StorageResult<RangeIter> range(const Bound& start, const Bound& end) const;
  // Removes the entries of the range one by one as they are handed out (see `DrainIter`).
  StorageResult<mosk::tree_store::DrainIter> drain(const Bound& start, const Bound& end) {
    return mosk::tree_store::DrainIter::make(tree(), start, end);
  }
  std::uint64_t len() const noexcept { return tree().root() ? tree().root()->length : 0; }

  void close() { table_.reset(); }

 private:
  explicit MetaWriteTable(mosk::tree_store::WriteTable table) { table_.emplace(std::move(table)); }
  mosk::tree_store::BtreeMut& tree() { return table_->tree(); }
  const mosk::tree_store::BtreeMut& tree() const { return table_->tree(); }
  std::optional<mosk::tree_store::WriteTable> table_;
};

// The four tables of one write batch, with the batch's side of the delete set.
class MetaTables final : public MetaReadView {
 public:
  // Opens "blobs-0", "tags-0", "inline-data-0", "inline-outboard-0" in this order, creating them in a
  // database that holds none of them; the first failure is returned and the tables opened so far are
  // dropped unstaged. A stored definition that differs is refused as its table's error; some of the
  // tables present without the others is damage: `Storage` (Corrupted) naming the first missing one.
  static mosk::Result<std::unique_ptr<MetaTables>, TableError> open(mosk::tree_store::WriteTransaction& txn,
                                                                    DeleteSet::Tx& delete_tx);

  StorageResult<std::optional<ValueGuard>> get(TableId table, Bytes key) const override {
    return of(table).get(key);
  }
  StorageResult<RangeIter> range(TableId table, const Bound& start, const Bound& end) const override {
    return of(table).range(start, end);
  }

  // Stages the four tables in the order blobs, tags, inline data, inline outboard. Before the commit.
  void close();

  MetaWriteTable blobs;
  MetaWriteTable tags;
  MetaWriteTable inline_data;
  MetaWriteTable inline_outboard;
  DeleteSet::Tx& delete_tx;

 private:
  MetaTables(MetaWriteTable b, MetaWriteTable t, MetaWriteTable d, MetaWriteTable o, DeleteSet::Tx& tx)
      : blobs(std::move(b)), tags(std::move(t)), inline_data(std::move(d)), inline_outboard(std::move(o)),
        delete_tx(tx) {}
  const MetaWriteTable& of(TableId table) const;
};

// The four tables opened read-only in one read transaction; they keep the transaction (and the pages
// of its snapshot) alive for as long as they live, whatever commits meanwhile.
class ReadMetaTables final : public MetaReadView {
 public:
  // A missing table is `TableDoesNotExist`; a read transaction never creates one.
  static mosk::Result<std::unique_ptr<ReadMetaTables>, TableError> open(const mosk::tree_store::ReadTransaction& txn);

  StorageResult<std::optional<ValueGuard>> get(TableId table, Bytes key) const override {
    return of(table).get(key);
  }
  StorageResult<RangeIter> range(TableId table, const Bound& start, const Bound& end) const override {
    return of(table).range(start, end);
  }

  mosk::tree_store::ReadTable blobs;
  mosk::tree_store::ReadTable tags;
  mosk::tree_store::ReadTable inline_data;
  mosk::tree_store::ReadTable inline_outboard;

 private:
  ReadMetaTables(std::shared_ptr<mosk::tree_store::page_store::PageManager> pages, mosk::tree_store::ReadTable b,
                 mosk::tree_store::ReadTable t, mosk::tree_store::ReadTable d, mosk::tree_store::ReadTable o)
      : blobs(std::move(b)), tags(std::move(t)), inline_data(std::move(d)), inline_outboard(std::move(o)),
        pages_(std::move(pages)) {}
  const mosk::tree_store::Btree& of(TableId table) const;
  // The trees read through it; a snapshot may outlive the actor's database handle.
  std::shared_ptr<mosk::tree_store::page_store::PageManager> pages_;
};

}  // namespace corvane_blobs::store::fs::meta
