#pragma once
// A read-only tree of one table, in a read transaction or as a view of a writable tree. It holds the
// transaction's guard, so the transaction stays registered (and the pages it sees stay unreused) while
// the handle lives. The root page is read when the handle is made.

#include <memory>
#include <optional>
#include <utility>

#include "mosk/error.h"
#include "mosk/transaction_tracker.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/value_guard.h"

namespace mosk::tree_store {

class Btree {
 public:
  // Reads the root page with `hint` (`Clean` only for a committed tree); an empty tree reads nothing.
  static Result<Btree, StorageError> make(std::optional<page_store::TreeRoot> root, page_store::PageHint hint,
                                          std::shared_ptr<TransactionGuard> guard, page_store::PageManager& pages,
                                          TreeSpec spec);

  // A view of `tree` as it is now (reads with hint `None`); it does not follow a later root of the
  // tree. Pages of earlier commits never change, so what the view reads of them stays as it was;
  // pages written in this transaction may be edited in place, or freed, by the tree's next change, so
  // a view or iterator that reaches them is used up before the tree changes again (a drain is the way
  // to change a tree while walking it).
  static Result<Btree, StorageError> read_only_view(const BtreeMut& tree, std::shared_ptr<TransactionGuard> guard) {
    return make(tree.root(), page_store::PageHint::None, std::move(guard), tree.page_manager(), tree.spec());
  }

  Result<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  // The greatest key and its value, or none for an empty tree.
  Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> last() const;
  Result<RangeIter, StorageError> range(const Bound& start, const Bound& end) const;
  // Every entry, in key order.
  Result<RangeIter, StorageError> iter() const { return range(Bound::unbounded(), Bound::unbounded()); }
  const std::optional<page_store::TreeRoot>& root() const noexcept { return root_; }

 private:
  Btree(std::optional<page_store::TreeRoot> root, std::optional<page_store::PageRef> root_page,
        page_store::PageHint hint, std::shared_ptr<TransactionGuard> guard, page_store::PageManager& pages,
        TreeSpec spec)
      : root_(root), root_page_(std::move(root_page)), hint_(hint), guard_(std::move(guard)), pages_(&pages),
        spec_(spec) {}

  std::optional<page_store::TreeRoot> root_;
  std::optional<page_store::PageRef> root_page_;
  page_store::PageHint hint_;
  std::shared_ptr<TransactionGuard> guard_;
  page_store::PageManager* pages_;
  TreeSpec spec_;
};

}  // namespace mosk::tree_store
