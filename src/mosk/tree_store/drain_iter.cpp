/*
 * Walks a key range and removes each entry from the live tree as it is read. The range iterator
 * finds an entry, the tree removes its key, and replaced pages gather in one list. The destructor
 * settles that list under the transaction's locks.
 */
#include "mosk/tree_store/drain_iter.h"

#include <mutex>

namespace mosk::tree_store {

Result<DrainIter, StorageError> DrainIter::make(BtreeMut& tree, const Bound& start, const Bound& end) {
  const auto& root = tree.root();
  auto inner = RangeIter::make(tree.page_manager(), root ? std::optional(root->page_number) : std::nullopt, tree.spec(),
                               page_store::PageHint::None, start, end);
  if (!inner) return unexpected(std::move(inner.error()));
  return DrainIter(tree, std::move(*inner));
}

DrainIter::DrainIter(DrainIter&& other) noexcept
    : tree_(other.tree_), inner_(std::move(other.inner_)), deferred_frees_(std::move(other.deferred_frees_)) {
  // A null tree marks the moved-from object, so its destructor returns before doing any release
  // work.
  other.tree_ = nullptr;
}

Result<std::optional<RangeEntry>, StorageError> DrainIter::next() {
  auto entry = inner_.next_entry();
  if (!entry || !*entry) return entry;
  auto removed = tree_->remove_deferred((*entry)->key(), deferred_frees_);
  if (!removed) return unexpected(std::move(removed.error()));
  if (!*removed) {
    // The key was just read from this tree, which the drain holds alone: only damage explains it.
    tree_->write_state()->failed.store(true);
    return unexpected(StorageError::corrupted("Drained key is missing from its tree"));
  }
  return entry;
}

DrainIter::~DrainIter() {
  if (tree_ == nullptr) return;
  // The old iterator is dropped first, so it cannot still be reading pages released below.
  inner_ = RangeIter::empty(tree_->page_manager(), tree_->spec());
  auto& state = *tree_->write_state();
  std::lock_guard freed(state.freed_mutex);
  std::lock_guard allocated(state.allocated.mutex);
  for (const auto& page : deferred_frees_) {
    // A page not freed at once is recorded in freed_pages for the transaction.
    if (!tree_->page_manager().free_if_uncommitted(page, state.allocated.tracker)) state.freed_pages.push_back(page);
  }
}

}  // namespace mosk::tree_store
