/*
 * Opens and maintains the engine's own tables inside the system catalogue. A table opened for
 * writing works on its own tree, and its new root reaches the catalogue only when the handle is
 * destroyed, as a staged update that the next open picks up. Page lists are stored under a
 * transaction id and a running number; later they are drained by transaction, with or without
 * freeing their pages, or walked to mark those pages as allocated. Allocator state has a writable
 * form inside a transaction and a read-only form over a committed root.
 */
#include "mosk/tree_store/system_table.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "mosk/tree_store/drain_iter.h"
#include "mosk/tree_store/range_iter.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

using page_store::AllocatedPageTracker;
using page_store::AllocatorStateKey;
using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::TreeRoot;

namespace {

Bytes name_bytes(const std::string& name) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

// The result is a view. Callers pass the temporary from to_bytes(), which lives until the end of
// the full expression, so the view may be used within the tree call but must not be kept in a
// variable.
Bytes key_bytes(const std::array<std::uint8_t, AllocatorStateKey::kStoredLen>& k) { return Bytes(k.data(), k.size()); }

// Whether a stored definition has the shape the engine created the table with.
Result<void, TableError> check_shape(const TableDefinition& stored, const TableDefinition& wanted,
                                     const std::string& name) {
  // Type equality covers the classification as well as the name. Root, length and kind are not
  // compared.
  if (stored.key_type != wanted.key_type || stored.value_type != wanted.value_type ||
      stored.fixed_key_width != wanted.fixed_key_width || stored.fixed_value_width != wanted.fixed_value_width) {
    // A difference in width alone is also reported as a type mismatch, with the stored type names.
    return unexpected(TableError::type_mismatch(name, stored.key_type, stored.value_type));
  }
  return {};
}

// The catalogue entry `name` of the committed system catalogue below `root`, checked against `wanted`.
Result<std::optional<TableDefinition>, TableError> committed_definition(PageManager& pages,
                                                                        const std::optional<TreeRoot>& root,
                                                                        const std::string& name,
                                                                        const TableDefinition& wanted) {
  // Without a root there is no system catalogue yet, which counts as the table being absent.
  if (!root) return std::optional<TableDefinition>();
  auto catalogue = Btree::make(root, PageHint::None, TransactionGuard::fake(), pages, kCatalogueSpec);
  if (!catalogue) return unexpected(TableError(std::move(catalogue.error())));
  auto stored = catalogue->get(name_bytes(name));
  if (!stored) return unexpected(TableError(std::move(stored.error())));
  auto def = decode_catalogue_entry(std::move(*stored), wanted.kind, name);
  // A decoding error and an absent entry both pass through unchanged; only a definition that
  // exists has a shape to check.
  if (!def || !*def) return def;
  if (auto ok = check_shape(**def, wanted, name); !ok) return unexpected(ok.error());
  return def;
}

}  // namespace

// Transaction 5 with pagination 1 gives byte 0 = 5 and byte 8 = 1, all others zero. Little-endian
// bytes do not sort numerically (256 starts with 00, 1 starts with 01), so trees over these keys
// need transaction_id_with_pagination_order and not a bytewise order.
std::array<std::uint8_t, 16> TransactionIdWithPagination::to_bytes() const {
  std::array<std::uint8_t, 16> out{};
  detail::store_le<std::uint64_t>(out.data(), transaction_id);
  detail::store_le<std::uint64_t>(out.data() + 8, pagination);
  return out;
}

std::optional<TransactionIdWithPagination> TransactionIdWithPagination::from_bytes(Bytes stored) {
  if (stored.size() != 16) return std::nullopt;
  return TransactionIdWithPagination{detail::load_le<std::uint64_t>(stored.data()),
                                     detail::load_le<std::uint64_t>(stored.data() + 8)};
}

// The record has its full reserved length however few pages it holds: one page with per_list 4
// gives 34 bytes, a count of 1, one page number and 24 zero bytes. The count is stored in 16 bits,
// so per_list must not exceed 65535.
std::vector<std::uint8_t> encode_page_list(const std::vector<PageNumber>& pages, std::size_t per_list) {
  KESTRUNE_ASSERT(pages.size() <= per_list, "a page list holds at most its reserved count");
  std::vector<std::uint8_t> out(2 + 8 * per_list, 0);
  detail::store_le<std::uint16_t>(out.data(), static_cast<std::uint16_t>(pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) detail::store_le<std::uint64_t>(out.data() + 2 + 8 * i, pages[i].to_le());
  return out;
}

Result<std::vector<PageNumber>, StorageError> decode_page_list(Bytes stored) {
  if (stored.size() < 2) return unexpected(StorageError::corrupted("Page list is shorter than its count"));
  const std::size_t count = detail::load_le<std::uint16_t>(stored.data());
  // Only a record too short for its count is rejected: a count of 3 needs 26 bytes. Bytes beyond
  // that are the unused slots written by encode_page_list and are ignored.
  if (stored.size() < 2 + 8 * count) {
    return unexpected(StorageError::corrupted(fmt::format("Page list of {} bytes cannot hold {} pages", stored.size(), count)));
  }
  std::vector<PageNumber> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(PageNumber::from_le(detail::load_le<std::uint64_t>(stored.data() + 2 + 8 * i)));
  return out;
}

TableDefinition page_list_table_definition() {
  TableDefinition d;
  d.kind = TableKind::Table;
  d.fixed_key_width = 16;
  d.key_type = StoredTypeName{"mosk::TransactionIdWithPagination", 0};
  d.value_type = StoredTypeName{"mosk::PageList", 0};
  return d;
}

// This is where changes made through the handle become visible to the catalogue, so the handle
// must be destroyed before the staged updates are consumed, and the catalogue must outlive it. A
// handle with a null catalogue_ stages nothing.
SystemTable::~SystemTable() {
  if (catalogue_ == nullptr) return;
  const auto& root = tree_.root();
  // A tree left without a root is staged too, with length 0; otherwise the catalogue would keep
  // pointing at the old root.
  catalogue_->stage_update(name_, root, root ? root->length : 0);
}

Result<SystemTable, StorageError> open_system_table(TableTree& catalogue, const std::string& name,
                                                    const TableDefinition& definition, KeyOrder order) {
  auto corrupted = [&](const TableError& e) -> StorageError {
    // These tables belong to the engine, so a wrong kind or shape is not a caller's mistake and is
    // passed on as a storage error.
    return e.into_storage_error("Internal error. System table is corrupted");
  };
  auto found = catalogue.get_table(name, definition.kind);
  if (!found) return unexpected(corrupted(found.error()));
  std::optional<TreeRoot> root;
  TableDefinition def = definition;
  if (*found) {
    if (auto ok = check_shape(**found, definition, name); !ok) return unexpected(corrupted(ok.error()));
    def = std::move(**found);
    root = def.root;
    // A handle closed earlier in this transaction has left a newer root than the stored
    // definition. Starting from the stored root would lose that handle's changes. The staged root
    // may be empty, and it replaces the stored one in that case too.
    if (auto staged = catalogue.staged_update(name)) root = staged->first;
  } else {
    // The new definition is put into the catalogue at once, while root stays empty, so the tree
    // starts without pages.
    if (auto r = catalogue.put_definition(name, definition); !r) return unexpected(std::move(r.error()));
  }
  BtreeMut tree(root, TreeSpec{def.fixed_key_width, def.fixed_value_width, order}, catalogue.page_manager(),
                catalogue.write_state());
  return SystemTable(name, std::move(tree), catalogue);
}

Result<SystemTable, StorageError> open_page_list_system_table(TableTree& catalogue, const std::string& name) {
  return open_system_table(catalogue, name, page_list_table_definition(), transaction_id_with_pagination_order);
}

// Lists are cut from the back of `pages`, so the rest never has to shift. With 10 pages, per_list
// 4 and pagination 0, the lists hold pages 6 to 9, 2 to 5 and 0 to 1 under numbers 0, 1 and 2, and
// pagination ends at 3. The caller keeps that counter across calls for one transaction, so that a
// later call does not reuse a key. per_list must be at least 1, or the loop makes no progress.
Result<void, StorageError> store_page_list(BtreeMut& table, TransactionId transaction, std::vector<PageNumber>& pages,
                                           std::size_t per_list, std::uint64_t& pagination) {
  while (!pages.empty()) {
    const std::size_t take = std::min(per_list, pages.size());
    const std::vector<PageNumber> chunk(pages.end() - static_cast<std::ptrdiff_t>(take), pages.end());
    const auto key = TransactionIdWithPagination{transaction.value, pagination}.to_bytes();
    if (auto r = table.insert(key, encode_page_list(chunk, per_list)); !r) return unexpected(std::move(r.error()));
    // The pages leave the vector only after the insert succeeded, so on an error the unsaved ones
    // are still in it.
    pages.resize(pages.size() - take);
    ++pagination;
  }
  return {};
}

namespace {

// Removes the entries of transactions below `bound`; with `release`, frees the pages they list.
Result<void, StorageError> drain_page_lists_before(BtreeMut& table, TransactionId bound, bool release) {
  // Pagination 0 is the smallest key of a transaction, so excluding it keeps all of the bound's
  // own lists: for bound 7, (6, 3) is removed and (7, 0) stays.
  const auto end = TransactionIdWithPagination{bound.value, 0}.to_bytes();
  auto drain = DrainIter::make(table, Bound::unbounded(), Bound::excluded(end));
  if (!drain) return unexpected(std::move(drain.error()));
  AllocatedPageTracker ignoring = AllocatedPageTracker::ignoring();
  for (;;) {
    auto entry = drain->next();
    if (!entry) return unexpected(std::move(entry.error()));
    if (!*entry) return {};
    // Pruning still has to step through the iterator, because that is what removes the entries.
    // The values are not decoded, so a malformed list is not noticed in this mode.
    if (!release) continue;
    auto listed = decode_page_list((*entry)->value());
    if (!listed) {
      // By now entries have been drained and pages of earlier lists may have been freed, which
      // cannot be undone here. The write state is therefore marked as failed before the error is
      // returned.
      table.write_state()->failed.store(true);
      return unexpected(std::move(listed.error()));
    }
    for (const PageNumber& p : *listed) {
      // The range check comes before the allocator is asked about the page, so a damaged number
      // that lies outside the file does not reach is_allocated or free.
      if (auto ok = table.page_manager().check_page_in_file(p); !ok) {
        table.write_state()->failed.store(true);
        return ok;
      }
      // A page that is free already came from a damaged list or tree: releasing it again would
      // corrupt the allocator.
      if (!table.page_manager().is_allocated(p)) {
        // This also catches a page listed twice: the first occurrence frees it, and the second
        // then finds it unallocated.
        table.write_state()->failed.store(true);
        return unexpected(StorageError::corrupted(
            fmt::format("Page {} is listed as unreachable but is not in use", p.to_string())));
      }
      table.page_manager().free(p, ignoring);
    }
  }
}

}  // namespace

Result<void, StorageError> release_page_lists_before(BtreeMut& table, TransactionId bound) {
  return drain_page_lists_before(table, bound, true);
}

// The listed pages stay allocated; only the record of them disappears from this table.
Result<void, StorageError> prune_page_lists_before(BtreeMut& table, TransactionId bound) {
  return drain_page_lists_before(table, bound, false);
}

// Listed pages are still waiting for release, so the allocator must count them as in use.
// release_page_lists_before relies on this, since it reports a listed page that is not allocated
// as corruption.
Result<void, StorageError> mark_unreachable_pages_allocated(PageManager& pages, const std::optional<TreeRoot>& system_root,
                                                            const std::string& name) {
  auto def = committed_definition(pages, system_root, name, page_list_table_definition());
  if (!def) {
    // A missing table means there is nothing to mark. A storage error is passed on as it is, and
    // any other table error, such as a wrong shape, becomes corruption.
    if (def.error().kind() == TableErrorKind::TableDoesNotExist) return {};
    if (const StorageError* s = def.error().storage()) return unexpected(*s);
    return unexpected(StorageError::corrupted("Unable to open " + name));
  }
  // The table may be absent from the catalogue, or present but empty and so without a root.
  if (!*def || !(*def)->root) return {};
  auto it = RangeIter::make(pages, (*def)->root->page_number, kPageListSpec, PageHint::None, Bound::unbounded(),
                            Bound::unbounded());
  if (!it) return unexpected(std::move(it.error()));
  for (;;) {
    auto entry = it->next_entry();
    if (!entry) return unexpected(std::move(entry.error()));
    if (!*entry) return {};
    auto listed = decode_page_list((*entry)->value());
    if (!listed) return unexpected(std::move(listed.error()));
    for (const PageNumber& p : *listed) {
      if (auto r = pages.mark_page_allocated(p); !r) return r;
    }
  }
}

Result<void, StorageError> delete_allocator_state_table(TableTree& catalogue) {
  auto removed = catalogue.remove_table(kAllocatorState, TableKind::Table);
  if (!removed) return unexpected(removed.error().into_storage_error("Unexpected TableError"));
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>, StorageError> AllocatorStateTree::get(const AllocatorStateKey& key) {
  auto stored = tree_.get(key_bytes(key.to_bytes()));
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<std::vector<std::uint8_t>>();
  // The value is a view into the tree's entry, so it is copied into a vector that outlives it.
  const Bytes v = (*stored)->value();
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(v.begin(), v.end()));
}

Result<void, StorageError> AllocatorStateTree::insert(const AllocatorStateKey& key, std::span<const std::uint8_t> value) {
  auto r = tree_.insert(key_bytes(key.to_bytes()), value);
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

Result<void, StorageError> AllocatorStateTree::insert_inplace(const AllocatorStateKey& key,
                                                              std::span<const std::uint8_t> value) {
  // The stored value keeps its reserved length: the new bytes replace its beginning.
  auto stored = get(key);
  if (!stored) return unexpected(std::move(stored.error()));
  KESTRUNE_ASSERT(stored->has_value() && (*stored)->size() >= value.size(),
                  "an in-place value replaces a placeholder at least as long");
  // An 8-byte value over a 12-byte placeholder replaces bytes 0 to 7 and keeps bytes 8 to 11, so
  // the length in the tree does not change.
  std::vector<std::uint8_t> padded = std::move(**stored);
  std::copy(value.begin(), value.end(), padded.begin());
  return tree_.insert_inplace(key_bytes(key.to_bytes()), padded);
}

Result<void, StorageError> AllocatorStateTree::clear() {
  // Keys are copied out first, and the inner scope ends the iterator before the first removal,
  // because removing entries changes the tree it walks.
  std::vector<std::vector<std::uint8_t>> keys;
  {
    auto it = RangeIter::make(tree_.page_manager(), tree_.root() ? std::optional(tree_.root()->page_number) : std::nullopt,
                              tree_.spec(), PageHint::None, Bound::unbounded(), Bound::unbounded());
    if (!it) return unexpected(std::move(it.error()));
    for (;;) {
      auto entry = it->next_entry();
      if (!entry) return unexpected(std::move(entry.error()));
      if (!*entry) break;
      keys.emplace_back((*entry)->key().begin(), (*entry)->key().end());
    }
  }
  // Removal runs from the last key back to the first.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    if (auto r = tree_.remove(*k); !r) return unexpected(std::move(r.error()));
  }
  return {};
}

Result<std::optional<SavedAllocatorState>, StorageError> SavedAllocatorState::open(PageManager& pages,
                                                                                 const std::optional<TreeRoot>& system_root) {
  // The requested definition serves only for its kind, types and widths; the root comes from the
  // stored one.
  auto def = committed_definition(pages, system_root, kAllocatorState, allocator_state_table_definition(std::nullopt, 0));
  if (!def) return unexpected(def.error().into_storage_error("Unexpected TableError"));
  // An absent table gives none, which the caller can tell apart from a failed read.
  if (!*def) return std::optional<SavedAllocatorState>();
  auto tree = Btree::make((*def)->root, PageHint::None, TransactionGuard::fake(), pages, kAllocatorStateSpec);
  if (!tree) return unexpected(std::move(tree.error()));
  return std::optional<SavedAllocatorState>(SavedAllocatorState(std::move(*tree)));
}

Result<std::optional<std::vector<std::uint8_t>>, StorageError> SavedAllocatorState::get(const AllocatorStateKey& key) {
  auto stored = tree_.get(key_bytes(key.to_bytes()));
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<std::vector<std::uint8_t>>();
  const Bytes v = (*stored)->value();
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(v.begin(), v.end()));
}

// This form wraps a committed tree, so reaching any of the three modifying methods is a
// programming error; changes go through AllocatorStateTree.
Result<void, StorageError> SavedAllocatorState::insert(const AllocatorStateKey&, std::span<const std::uint8_t>) {
  KESTRUNE_ASSERT(false, "the saved allocator state is read-only");
  return {};
}

Result<void, StorageError> SavedAllocatorState::insert_inplace(const AllocatorStateKey&, std::span<const std::uint8_t>) {
  KESTRUNE_ASSERT(false, "the saved allocator state is read-only");
  return {};
}

Result<void, StorageError> SavedAllocatorState::clear() {
  KESTRUNE_ASSERT(false, "the saved allocator state is read-only");
  return {};
}

}  // namespace mosk::tree_store
