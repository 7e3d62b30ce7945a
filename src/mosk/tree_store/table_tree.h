#pragma once
// A table catalogue: a B-tree from table name (UTF-8 bytes, byte-wise order) to the table's stored
// `TableDefinition`. The writable form lives inside one write transaction; tables opened in it stage
// their new root and length here, and the commit writes the staged states into the catalogue with
// `flush_pending_updates`. Abort drops them with `clear_pending_updates`.
//
// Not thread-safe: the write transaction serializes access to its catalogues.
//
// Multimap tables (value sub-trees) are not built by this engine: where a walk would have to enter
// one, a `Corrupted` error says so rather than answering for a part it did not read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/table_definition.h"
#include "mosk/tree_store/table_error.h"

namespace mosk::tree_store {

// The shape of the catalogue's own tree: variable-width names and records.
inline constexpr TreeSpec kCatalogueSpec{std::nullopt, std::nullopt, bytewise_order};

// The catalogue's definition of `name`, checked against `kind` and for alignment 1; none when absent.
Result<std::optional<TableDefinition>, TableError> decode_catalogue_entry(std::optional<ValueGuard> stored,
                                                                          TableKind kind, const std::string& name);

// Whether the catalogue below `root` and every table it lists match their stored checksums (false at
// the first mismatch or unsound page); only page reads and catalogue records that cannot be read are
// errors. No root: true.
Result<bool, StorageError> verify_catalogue_checksums(page_store::PageManager& pages,
                                                      const std::optional<page_store::TreeRoot>& root);

// Whether the catalogue's own tree below `root` (its pages alone, not the tables it lists) matches its
// stored checksums; errors as verify_catalogue_checksums. No root: true.
Result<bool, StorageError> verify_catalogue_tree_checksums(page_store::PageManager& pages,
                                                           const std::optional<page_store::TreeRoot>& root);

// Whether both catalogues of the primary commit slot (user, then system) and all their tables match
// their stored checksums; page read failures are errors.
Result<bool, StorageError> verify_primary_checksums(page_store::PageManager& pages);

// The names of the catalogue's tables of `kind`, in name order.
Result<std::vector<std::string>, StorageError> list_catalogue_tables(page_store::PageManager& pages,
                                                                     const std::optional<page_store::TreeRoot>& root,
                                                                     TableKind kind);

// Calls `visit` with every page of the catalogue's own tree below `root` and then with the root page
// of every table it lists; a visit's error ends the walk. A damaged page or record is `Corrupted`.
// No root: nothing is visited.
Result<void, StorageError> visit_catalogue_and_table_roots(
    page_store::PageManager& pages, const std::optional<page_store::TreeRoot>& root,
    const std::function<Result<void, StorageError>(const page_store::PageNumber&)>& visit);

// Appends every page of the tree below `root`, each page before the pages below it, children in order.
Result<void, StorageError> collect_tree_pages(page_store::PageManager& pages, const page_store::PageNumber& root,
                                              const TreeSpec& spec, std::vector<page_store::PageNumber>& out);

// Repair: marks every page of the catalogue below `root` and of every table it lists allocated in its
// region's allocator. A table record of a shape this engine does not open is `Corrupted` "Internal
// corruption: ...".
Result<void, StorageError> mark_all_pages_allocated(page_store::PageManager& pages,
                                                    const std::optional<page_store::TreeRoot>& root);

// Repair in one pass: whether both catalogues of the primary commit slot (user, then system) and all
// their tables match their stored checksums, as `verify_primary_checksums`, while every page read is
// also marked allocated, as `mark_all_pages_allocated` (the allocators must be fresh). Each page is
// read once, straight from the file. False at the first mismatch, unsound page or damaged catalogue
// record (a `Corrupted` error while verifying; the marks made so far are then meaningless); an error
// `mark_all_pages_allocated` would return (a page reached twice, a table record of a shape this engine
// does not open) is returned only when every checksum matched. The system catalogue's table
// `skip_system_table` is neither verified nor marked (its record in the catalogue is): the repair
// drops that table.
Result<bool, StorageError> verify_and_mark_primary(page_store::PageManager& pages, const std::string& skip_system_table);

// The record the commit writes for the system table "allocator_state".
TableDefinition allocator_state_table_definition(std::optional<page_store::TreeRoot> root, std::uint64_t length);

class TableTree {
 public:
  // The catalogue whose tree is at `root`, inside the write transaction sharing `state`.
  TableTree(std::optional<page_store::TreeRoot> root, page_store::PageManager& pages,
            std::shared_ptr<WriteState> state)
      : tree_(root, kCatalogueSpec, pages, std::move(state)) {}
  TableTree(const TableTree&) = delete;
  TableTree& operator=(const TableTree&) = delete;
  // The transaction must have committed or aborted (its allocated-page set is empty or closed), and
  // every table opened for writing must have been dropped (not checked while an exception unwinds).
  ~TableTree();

  // The stored definition of `name`, or none. `TableIsMultimap` / `TableIsNotMultimap` when the stored
  // kind differs from `kind`, `TypeDefinitionChanged` for an alignment other than 1, `Storage` for read
  // failures and damaged records.
  Result<std::optional<TableDefinition>, TableError> get_table(const std::string& name, TableKind kind) const;
  // `get_table`, and when the name is absent, stores `fresh` under it and returns it. `fresh.kind`
  // is the kind asked for.
  Result<TableDefinition, TableError> get_or_create_table(const std::string& name, const TableDefinition& fresh);

  // The tables open for writing through this catalogue, each with the place that opened it: a second
  // open of a name is `TableAlreadyOpen` naming that place, until `mark_closed`.
  Result<void, TableError> mark_open(const std::string& name, std::string place);
  // `name` must be open.
  void mark_closed(const std::string& name);

  // Stages a table's new state; a later stage of the same name replaces it. Whether the root page is
  // uncommitted is decided now.
  void stage_update(const std::string& name, std::optional<page_store::TreeRoot> root, std::uint64_t length);
  // Writes every staged state into the catalogue (finalizing the checksums of staged trees written in
  // this transaction) and empties the stage. A staged name missing from the catalogue is a
  // programming error. The first error ends the flush; the entries not yet written are dropped.
  Result<void, StorageError> flush_pending_updates();
  // Abort: drops every staged state and closes the transaction's allocated-page set.
  void clear_pending_updates();
  // The staged root and length of `name`, if any.
  std::optional<std::pair<std::optional<page_store::TreeRoot>, std::uint64_t>> staged_update(
      const std::string& name) const;
  bool has_pending_updates() const noexcept { return !pending_.empty(); }

  // Stores `definition` under `name`, replacing any record (copy-on-write; may allocate and free).
  Result<void, StorageError> put_definition(const std::string& name, const TableDefinition& definition);
  // Replaces the record of `name` where it lies, allocating and freeing nothing. Contract: the record
  // exists and was written in this transaction (its path is the transaction's own pages), and the new
  // record has the same type names (so the same length).
  Result<void, StorageError> update_definition_in_place(const std::string& name, const TableDefinition& definition);

  // Removes `name`: gives back every page of its tree (the staged root when there is one: freed at once
  // when written in this transaction, else listed as freed at commit), drops its staged state and
  // deletes its record. False when there is no such table (nothing changes).
  Result<bool, TableError> remove_table(const std::string& name, TableKind kind);
  // Repair: deletes the record of `name` and leaves every page of its tree alone (the repair never
  // marked them allocated). False when there is no such record.
  Result<bool, StorageError> forget_table(const std::string& name);

  // The catalogue's own tree with real checksums, for the commit slot.
  Result<std::optional<page_store::TreeRoot>, StorageError> finalize_dirty_checksums() {
    return tree_.finalize_dirty_checksums();
  }
  const std::optional<page_store::TreeRoot>& root() const noexcept { return tree_.root(); }
  page_store::PageManager& page_manager() const noexcept { return tree_.page_manager(); }
  const std::shared_ptr<WriteState>& write_state() const noexcept { return tree_.write_state(); }
  bool has_pending_update(const std::string& name) const { return pending_.count(name) != 0; }

 private:
  struct Pending {
    std::optional<page_store::TreeRoot> root;
    std::uint64_t length = 0;
    bool root_uncommitted = false;
  };
  Result<void, StorageError> flush_one(const std::string& name, const Pending& staged);

  BtreeMut tree_;
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_map<std::string, std::string> open_tables_;
};

}  // namespace mosk::tree_store
