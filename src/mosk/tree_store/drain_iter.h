#pragma once
// Removes every entry of a key range from a writable tree, handing the entries out in ascending order
// as it removes them. The iteration reads the pages as they were when the drain was built, so the
// removals neither edit nor free an existing page: the pages they replace are set aside and released
// when the drain is dropped. Entries not yet handed out when it is dropped stay in the tree.
//
// The tree is used exclusively while the drain lives. A failed removal marks the write transaction
// failed, like any other failed change.

#include <vector>

#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/range_iter.h"

namespace mosk::tree_store {

class DrainIter {
 public:
  static Result<DrainIter, StorageError> make(BtreeMut& tree, const Bound& start, const Bound& end);
  DrainIter(DrainIter&& other) noexcept;
  DrainIter& operator=(DrainIter&&) = delete;
  ~DrainIter();

  // The next entry, already removed from the tree; none at the end.
  Result<std::optional<RangeEntry>, StorageError> next();

 private:
  DrainIter(BtreeMut& tree, RangeIter inner) : tree_(&tree), inner_(std::move(inner)) {}
  BtreeMut* tree_;
  RangeIter inner_;
  std::vector<page_store::PageNumber> deferred_frees_;
};

}  // namespace mosk::tree_store
