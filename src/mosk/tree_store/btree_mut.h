#pragma once
// A writable copy-on-write B-tree of one table inside the open write transaction.
//
// Pages the transaction allocated may be rewritten in place; every other page on a changed path is
// replaced by a new page and listed in `freed_pages` (freed after the commit). Pages written in the
// transaction carry the pending checksum until `finalize_dirty_checksums` computes the real ones.
//
// A failed step can leave pages below the root already replaced while the root still names the old
// path, so any failure after the tree began to change marks the whole write transaction failed (the
// commit refuses a failed transaction; abort rolls back as usual). Only refusals raised before
// anything changed (a value too large) leave it usable.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/branch_builder.h"
#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/page_store/header.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "mosk/tree_store/value_guard.h"

namespace mosk::tree_store {

// What a tree needs of its table: the fixed widths (none = variable) and the key order.
struct TreeSpec {
  std::optional<std::uint32_t> fixed_key;
  std::optional<std::uint32_t> fixed_value;
  KeyOrder order = bytewise_order;
};

// State the write transaction shares with all its trees.
struct WriteState {
  std::mutex freed_mutex;
  std::vector<page_store::PageNumber> freed_pages;  // guarded by freed_mutex
  page_store::AllocatedPages allocated;
  std::atomic<bool> failed{false};
};

class BtreeMut {
 public:
  BtreeMut(std::optional<page_store::TreeRoot> root, TreeSpec spec, page_store::PageManager& pages,
           std::shared_ptr<WriteState> state)
      : root_(root), spec_(spec), pages_(pages), state_(std::move(state)) {}

  // Inserts or replaces; the displaced value, if any. `ValueTooLarge` for a key or value over 3 GiB
  // (nothing changed); any other error marks the transaction failed.
  Result<std::optional<ValueGuard>, StorageError> insert(Bytes key, Bytes value);
  // Overwrites the value of `key` in the pages where it stands, allocating, replacing and freeing
  // nothing; the path's checksums become pending. Contract: the key is present, every page on its
  // path was written in this transaction, and `value` is at most as long as the stored one;
  // breaking it stops the program. A page that cannot be taken for writing or is malformed is an
  // error, and then no page has changed.
  Result<void, StorageError> insert_inplace(Bytes key, Bytes value);
  Result<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  // Removes the key; the removed value, or none when it was absent (nothing changes then). Errors
  // mark the transaction failed.
  Result<std::optional<ValueGuard>, StorageError> remove(Bytes key);
  // Computes the checksums of every page written in this transaction, children first, and returns
  // the root with its real checksum. A committed root is returned unchanged.
  Result<std::optional<page_store::TreeRoot>, StorageError> finalize_dirty_checksums();

  // Removes `key` without editing or freeing any existing page: every page the removal replaces is
  // appended to `deferred` (a drain frees them once its iteration no longer reads them).
  Result<std::optional<ValueGuard>, StorageError> remove_deferred(Bytes key, std::vector<page_store::PageNumber>& deferred);

  page_store::PageManager& page_manager() const noexcept { return pages_; }
  const std::shared_ptr<WriteState>& write_state() const noexcept { return state_; }
  const std::optional<page_store::TreeRoot>& root() const noexcept { return root_; }
  const TreeSpec& spec() const noexcept { return spec_; }

 private:
  struct Sibling {
    std::vector<std::uint8_t> key;
    page_store::PageNumber page;
    page_store::Checksum checksum;
  };
  struct InsertOutcome {
    page_store::PageNumber root;
    page_store::Checksum checksum;
    std::optional<Sibling> sibling;
    std::optional<ValueGuard> displaced;
  };

  struct EmptiedLeaf {};
  struct UnderfullLeaf {
    page_store::PageRef page;
    std::size_t removed;
  };
  using RemovalOutcome = std::variant<Rewritten, EmptiedLeaf, UnderfullLeaf, UnderfullBranch, OnlyChild>;
  struct DeleteResult {
    RemovalOutcome outcome;
    std::optional<ValueGuard> removed;
  };
  Result<DeleteResult, StorageError> delete_step(page_store::PageRef page, page_store::Checksum checksum, Bytes key);
  Result<DeleteResult, StorageError> delete_leaf(page_store::PageRef page, page_store::Checksum checksum, Bytes key);
  Result<DeleteResult, StorageError> delete_in_branch(page_store::PageRef page, page_store::Checksum checksum,
                                                      Bytes key);

  Result<InsertOutcome, StorageError> insert_step(page_store::PageRef page, page_store::Checksum checksum,
                                                  Bytes key, Bytes value);
  Result<InsertOutcome, StorageError> insert_leaf(page_store::PageRef page, page_store::Checksum checksum,
                                                  Bytes key, Bytes value);
  Result<InsertOutcome, StorageError> insert_branch(page_store::PageRef page, page_store::Checksum checksum,
                                                    Bytes key, Bytes value);
  // A page this step replaced: freed at once when this transaction allocated it, else listed.
  // Caller holds `freed_mutex`.
  void release_page(const page_store::PageNumber& page);
  // Whether `page` may be edited where it lies: this transaction allocated it, edits in place are on,
  // and nobody outside the page cache holds its buffer.
  bool may_edit(const page_store::PageRef& page) const noexcept;
  Result<page_store::Checksum, StorageError> finalize_page(const page_store::PageNumber& page, std::size_t depth);

  Result<std::optional<ValueGuard>, StorageError> remove_locked(Bytes key);
  Result<void, StorageError> insert_inplace_step(page_store::PageMut page, Bytes key, Bytes value);

  // Levels of the insert or delete step under way: a path longer than any tree (a damaged child
  // number pointing back up) ends the step with `Corrupted` instead of recursing without end.
  struct DepthGuard {
    explicit DepthGuard(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    std::size_t& depth_;
  };

  std::optional<page_store::TreeRoot> root_;
  TreeSpec spec_;
  std::size_t depth_ = 0;
  // Clear while a drain removes: no page is edited in place or freed, replaced pages go to `deferred_`.
  bool edit_in_place_ = true;
  std::vector<page_store::PageNumber>* deferred_ = nullptr;
  page_store::PageManager& pages_;
  std::shared_ptr<WriteState> state_;
};

// Whether the subtree below `page` matches `expected` and every checksum its branches record. A page
// whose structure is unsound answers false too (repair falls back to the other commit slot on it);
// only page reads report errors.
Result<bool, StorageError> verify_subtree_checksums(page_store::PageManager& pages, const page_store::PageNumber& page,
                                                    page_store::Checksum expected, const TreeSpec& spec);

}  // namespace mosk::tree_store
