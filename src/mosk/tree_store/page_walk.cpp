/*
 * Walks a tree depth first with an explicit stack of branches and a set of the page numbers met so
 * far. `make` reads and checks the root but leaves reporting it to the first `next`; each later
 * call takes one child from the topmost branch, reads it and passes it through `enter`, which
 * stacks it if it is a branch. A page is thus checked before its number is handed out.
 */
#include "mosk/tree_store/page_walk.h"

#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/damaged_page.h"
#include "mosk/tree_store/leaf_accessor.h"

namespace mosk::tree_store {

using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::PageRef;

Result<PageWalk, StorageError> PageWalk::make(PageManager& pages, const PageNumber& root, const TreeSpec& spec,
                                              PageHint hint) {
  PageWalk walk(pages, spec, hint);
  auto page = pages.get_page(root, hint);
  if (!page) return unexpected(std::move(page.error()));
  if (auto r = walk.enter(std::move(*page)); !r) return unexpected(std::move(r.error()));
  walk.root_ = root;
  return walk;
}

Result<void, StorageError> PageWalk::enter(PageRef page) {
  // The insertion doubles as the cycle test: a number already in the set means some child slot
  // leads to a page met before, and following it could loop forever.
  if (!seen_.insert(page.page_number()).second) {
    return unexpected(damaged_page(page.page_number(), "is reached twice in one tree"));
  }
  const Bytes bytes = page.bytes();
  if (bytes.size() < 4) return unexpected(damaged_page(page.page_number(), "is shorter than its header"));
  if (bytes[0] == kPageTypeLeaf) {
    auto leaf = LeafAccessor::make(bytes, spec_.fixed_key, spec_.fixed_value);
    if (!leaf) return unexpected(std::move(leaf.error()));
    if (leaf->num_pairs() == 0) return unexpected(damaged_page(page.page_number(), "is a leaf without pairs"));
    return {};
  }
  if (bytes[0] != kPageTypeBranch) return unexpected(damaged_page(page.page_number(), "is not a tree page"));
  auto branch = BranchAccessor::make(bytes, spec_.fixed_key);
  if (!branch) return unexpected(std::move(branch.error()));
  if (branch->num_keys() == 0) {
    return unexpected(damaged_page(page.page_number(), "is a branch without keys"));
  }
  if (branches_.size() + 1 >= kMaxTreeDepth) return unexpected(too_deep());
  // Read before the page moves into the frame, whose `children` tells `next` when the branch is
  // used up.
  const std::size_t children = branch->child_count();
  branches_.push_back(Frame{std::move(page), 0, children});
  return {};
}

Result<std::optional<PageNumber>, StorageError> PageWalk::next() {
  if (root_) {
    const PageNumber root = *root_;
    root_.reset();
    return std::optional<PageNumber>(root);
  }
  while (!branches_.empty()) {
    Frame& top = branches_.back();
    // `make` checked that the page holds every child slot.
    const PageNumber child = *BranchAccessor::make(top.page.bytes(), spec_.fixed_key)->child_page(top.next_child);
    // Popped before the child is entered, so the child's own frame lands above branches that still
    // have work. `top` is not used past this point; `child` is a copy.
    if (++top.next_child == top.children) branches_.pop_back();
    auto page = pages_->get_page(child, hint_);
    if (!page) {
      // With the stack empty, later calls skip the loop and report the end.
      branches_.clear();
      seen_.clear();
      return unexpected(std::move(page.error()));
    }
    if (auto r = enter(std::move(*page)); !r) {
      branches_.clear();
      seen_.clear();
      return unexpected(std::move(r.error()));
    }
    return std::optional<PageNumber>(child);
  }
  seen_.clear();
  return std::optional<PageNumber>();
}

}  // namespace mosk::tree_store
