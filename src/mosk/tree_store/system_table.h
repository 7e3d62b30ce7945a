#pragma once
// The engine's own bookkeeping tables in the system catalogue: the page lists ("data_pages_unreachable",
// "system_pages_unreachable", "data_pages_allocated") that say which pages a transaction stopped using
// or allocated, and "allocator_state", the saved page allocators that let an open skip the full repair.
// Record layouts in docs/formats/mosk.md.
//
// A `SystemTable` is a system table opened for writing inside the write transaction, under the
// transaction's system-table lock (`WriteTransaction::with_system_tables`); it stages its state in the
// system catalogue when it goes away, and the commit writes the staged state.
//
// Stored records are read from the file, so a record of the wrong length or layout is `Corrupted`,
// never a stop: the caller closes and the next open repairs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/page_store/allocator_state.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "mosk/tree_store/table_tree.h"
#include "mosk/types.h"

namespace mosk::tree_store {

inline const std::string kDataPagesUnreachable = "data_pages_unreachable";
inline const std::string kSystemPagesUnreachable = "system_pages_unreachable";
inline const std::string kDataPagesAllocated = "data_pages_allocated";
inline const std::string kAllocatorState = "allocator_state";

// Page numbers per list: the user side's lists (3202 bytes) and the system side's (1602 bytes).
inline constexpr std::size_t kDataPagesPerList = 400;
inline constexpr std::size_t kSystemPagesPerList = 200;

// Key of the page-list tables: the committing transaction, then the index of the list among its lists.
struct TransactionIdWithPagination {
  std::uint64_t transaction_id = 0;
  std::uint64_t pagination = 0;

  std::array<std::uint8_t, 16> to_bytes() const;
  // None unless exactly 16 bytes.
  static std::optional<TransactionIdWithPagination> from_bytes(Bytes stored);
  friend auto operator<=>(const TransactionIdWithPagination&, const TransactionIdWithPagination&) = default;
};

// Tree shapes of the page-list tables and of "allocator_state".
inline constexpr TreeSpec kPageListSpec{16, std::nullopt, transaction_id_with_pagination_order};
inline constexpr TreeSpec kAllocatorStateSpec{5, std::nullopt, allocator_state_key_order};

// A list value of `per_list` slots holding `pages` (at most `per_list`): u16 count, the packed page
// numbers, zero up to its reserved length.
std::vector<std::uint8_t> encode_page_list(const std::vector<page_store::PageNumber>& pages, std::size_t per_list);
// The count's page numbers; `Corrupted` when the value is too short for its count.
Result<std::vector<page_store::PageNumber>, StorageError> decode_page_list(Bytes stored);

// The definition a page-list table is created with.
TableDefinition page_list_table_definition();

class SystemTable {
 public:
  SystemTable(std::string name, BtreeMut tree, TableTree& catalogue)
      : name_(std::move(name)), tree_(std::move(tree)), catalogue_(&catalogue) {}
  SystemTable(SystemTable&& other) noexcept
      : name_(std::move(other.name_)), tree_(std::move(other.tree_)), catalogue_(other.catalogue_) {
    other.catalogue_ = nullptr;
  }
  SystemTable& operator=(SystemTable&&) = delete;
  // Stages the table's root and length in the catalogue.
  ~SystemTable();

  const std::string& name() const noexcept { return name_; }
  BtreeMut& tree() noexcept { return tree_; }

 private:
  std::string name_;
  BtreeMut tree_;
  TableTree* catalogue_;
};

// Opens the system table `name` for writing: a root staged earlier in this transaction wins over the
// stored one; a missing table is created from `definition`. A stored definition of another kind, types
// or widths is `Corrupted` "Internal error. System table is corrupted: ...".
Result<SystemTable, StorageError> open_system_table(TableTree& catalogue, const std::string& name,
                                                    const TableDefinition& definition, KeyOrder order);
Result<SystemTable, StorageError> open_page_list_system_table(TableTree& catalogue, const std::string& name);

// Stores `pages` under (transaction, pagination), (transaction, pagination + 1), ... in lists of
// `per_list`, each list taking the last pages left; empties `pages` and advances `pagination`.
Result<void, StorageError> store_page_list(BtreeMut& table, TransactionId transaction,
                                           std::vector<page_store::PageNumber>& pages, std::size_t per_list,
                                           std::uint64_t& pagination);

// Removes every entry of a page-list table whose transaction is below `bound` and releases the pages
// it lists to the allocators (`PageManager::free`). The tree's own pages that the removals replace go
// the way of any replaced page of its side. A listed page outside the file or not in use (a damaged
// list or tree) is `Corrupted` and marks the transaction failed.
Result<void, StorageError> release_page_lists_before(BtreeMut& table, TransactionId bound);
// Removes those entries without touching the pages they list (allocation records).
Result<void, StorageError> prune_page_lists_before(BtreeMut& table, TransactionId bound);

// Repair: marks every page listed in the page-list table `name` of the system catalogue below
// `system_root` allocated. A missing table marks nothing. A stored definition of another shape is
// `Corrupted` "Unable to open {name}"; a listed page outside the file, or listed twice, is `Corrupted`.
Result<void, StorageError> mark_unreachable_pages_allocated(page_store::PageManager& pages,
                                                            const std::optional<page_store::TreeRoot>& system_root,
                                                            const std::string& name);

// Deletes "allocator_state" from the system catalogue and gives back its pages; a missing table is no
// error. A definition of another shape is `Corrupted` "Unexpected TableError: ...".
Result<void, StorageError> delete_allocator_state_table(TableTree& catalogue);

// The "allocator_state" table as the page manager saves into it: a writable tree of this transaction.
class AllocatorStateTree final : public page_store::AllocatorStateTable {
 public:
  explicit AllocatorStateTree(BtreeMut& tree) : tree_(tree) {}
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> get(const page_store::AllocatorStateKey& key) override;
  Result<void, StorageError> insert(const page_store::AllocatorStateKey& key, std::span<const std::uint8_t> value) override;
  Result<void, StorageError> insert_inplace(const page_store::AllocatorStateKey& key,
                                            std::span<const std::uint8_t> value) override;
  Result<void, StorageError> clear() override;

 private:
  BtreeMut& tree_;
};

// The committed "allocator_state" table below `system_root`, read-only, for open's quick path. None
// when the catalogue has no such table; a definition of another shape is `Corrupted`
// "Unexpected TableError: ...".
class SavedAllocatorState final : public page_store::AllocatorStateTable {
 public:
  static Result<std::optional<SavedAllocatorState>, StorageError> open(
      page_store::PageManager& pages, const std::optional<page_store::TreeRoot>& system_root);
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> get(const page_store::AllocatorStateKey& key) override;
  // The table's root as its catalogue record has it (none for an empty table).
  const std::optional<page_store::TreeRoot>& root() const noexcept { return tree_.root(); }
  // Read-only: these stop the program.
  Result<void, StorageError> insert(const page_store::AllocatorStateKey&, std::span<const std::uint8_t>) override;
  Result<void, StorageError> insert_inplace(const page_store::AllocatorStateKey&, std::span<const std::uint8_t>) override;
  Result<void, StorageError> clear() override;

 private:
  explicit SavedAllocatorState(Btree tree) : tree_(std::move(tree)) {}
  Btree tree_;
};

}  // namespace mosk::tree_store
