/*
 * Reads a tree by walking from the root page down to a leaf. The root page is fetched once in make
 * and kept, so get and last start from it without asking the page manager again. Both tell branch
 * from leaf by the first byte of each page and fetch one child per level. They hand back guards
 * built from the leaf's page reference and byte ranges, while range passes the root's page number
 * to RangeIter. Damaged pages come back as errors, and an empty tree gives no value.
 */
#include "mosk/tree_store/btree.h"

#include <fmt/format.h>

#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/damaged_page.h"
#include "mosk/tree_store/leaf_accessor.h"

namespace mosk::tree_store {

using page_store::PageNumber;
using page_store::PageRef;

// Without a root the tree is empty and no page is read; a failed root read fails the whole call.
Result<Btree, StorageError> Btree::make(std::optional<page_store::TreeRoot> root, page_store::PageHint hint,
                                        std::shared_ptr<TransactionGuard> guard, page_store::PageManager& pages,
                                        TreeSpec spec) {
  std::optional<PageRef> root_page;
  if (root) {
    auto page = pages.get_page(root->page_number, hint);
    if (!page) return unexpected(std::move(page.error()));
    root_page = std::move(*page);
  }
  return Btree(root, std::move(root_page), hint, std::move(guard), pages, spec);
}

Result<std::optional<ValueGuard>, StorageError> Btree::get(Bytes key) const {
  if (!root_page_) return std::optional<ValueGuard>();
  PageRef page = *root_page_;
  // The limit also ends the walk when damaged child numbers form a loop. The root counts as the
  // first of the 64 pages, so a leaf must turn up among them.
  for (int depth = 0; depth < 64; ++depth) {
    const Bytes bytes = page.bytes();
    if (!bytes.empty() && bytes[0] == kPageTypeBranch) {
      auto branch = BranchAccessor::make(bytes, spec_.fixed_key);
      if (!branch) return unexpected(std::move(branch.error()));
      auto child = branch->child_for_key(key, spec_.order);
      if (!child) return unexpected(std::move(child.error()));
      auto next = pages_->get_page(child->second, hint_);
      if (!next) return unexpected(std::move(next.error()));
      // The bytes and the branch view point into the old page, so the page is replaced only after
      // the child number has been read from them.
      page = std::move(*next);
      continue;
    }
    if (bytes.empty() || bytes[0] != kPageTypeLeaf) {
      return unexpected(damaged_page(page.page_number(), "is not a tree page"));
    }
    auto leaf = LeafAccessor::make(bytes, spec_.fixed_key, spec_.fixed_value);
    if (!leaf) return unexpected(std::move(leaf.error()));
    auto pos = leaf->position(key, spec_.order);
    if (!pos) return unexpected(std::move(pos.error()));
    // The second member tells whether the key itself was found; a missing key is an empty result,
    // not an error.
    if (!pos->second) return std::optional<ValueGuard>();
    auto r = leaf->entry_ranges(pos->first);
    if (!r) return unexpected(StorageError::corrupted("Leaf page has entries outside the page"));
    return std::optional<ValueGuard>(ValueGuard(std::move(page), r->value_start, r->value_end - r->value_start));
  }
  return unexpected(StorageError::corrupted("Tree is deeper than any tree this engine writes"));
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> Btree::last() const {
  using Out = std::optional<std::pair<ValueGuard, ValueGuard>>;
  if (!root_page_) return Out();
  PageRef page = *root_page_;
  for (int depth = 0; depth < 64; ++depth) {
    const Bytes bytes = page.bytes();
    if (!bytes.empty() && bytes[0] == kPageTypeBranch) {
      auto branch = BranchAccessor::make(bytes, spec_.fixed_key);
      if (!branch) return unexpected(std::move(branch.error()));
      // Index num_keys() is the rightmost child, which exists even when the branch has no keys, so
      // the dereference always has a value.
      auto next = pages_->get_page(*branch->child_page(branch->num_keys()), hint_);
      if (!next) return unexpected(std::move(next.error()));
      page = std::move(*next);
      continue;
    }
    if (bytes.empty() || bytes[0] != kPageTypeLeaf) {
      return unexpected(damaged_page(page.page_number(), "is not a tree page"));
    }
    auto leaf = LeafAccessor::make(bytes, spec_.fixed_key, spec_.fixed_value);
    if (!leaf) return unexpected(std::move(leaf.error()));
    // An empty leaf has to stop here, as num_pairs() - 1 would wrap around below.
    if (leaf->num_pairs() == 0) return unexpected(StorageError::corrupted("Leaf page without pairs"));
    auto r = leaf->entry_ranges(leaf->num_pairs() - 1);
    if (!r) return unexpected(StorageError::corrupted("Leaf page has entries outside the page"));
    // The page reference is copied into both guards, so either can outlive the other.
    return Out(std::pair{ValueGuard(page, r->key_start, r->key_end - r->key_start),
                         ValueGuard(page, r->value_start, r->value_end - r->value_start)});
  }
  return unexpected(StorageError::corrupted("Tree is deeper than any tree this engine writes"));
}

Result<RangeIter, StorageError> Btree::range(const Bound& start, const Bound& end) const {
  return RangeIter::make(*pages_, root_ ? std::optional(root_->page_number) : std::nullopt, spec_, hint_, start, end);
}

}  // namespace mosk::tree_store
