// Removal from a writable tree: the recursive delete step with merges of under-full nodes, and the
// settling of the root (emptied, collapsed to its only child, or rewritten on its own).

#include <algorithm>

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/branch_mutator.h"
#include "mosk/tree_store/damaged_page.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/leaf_builder.h"
#include "mosk/tree_store/leaf_mutator.h"

namespace mosk::tree_store {


using page_store::Checksum;
using page_store::PageHint;
using page_store::PageNumber;
using page_store::PageRef;
using page_store::TreeRoot;

namespace {
std::vector<std::uint8_t> copy_bytes(Bytes b) { return {b.begin(), b.end()}; }

// Pushes the pairs of `leaf` except `except`, checking widths.
Result<void, StorageError> push_leaf(LeafBuilder& b, const LeafAccessor& leaf, std::optional<std::size_t> except) {
  return b.push_entries_except(leaf, except);
}
}  // namespace

// Holds `freed_mutex` for the whole removal, as `release_page` adds to `freed_pages` under it. The
// mutex is not recursive, so the work sits in `remove_locked`, which both entry points call with
// the lock held.
Result<std::optional<ValueGuard>, StorageError> BtreeMut::remove(Bytes key) {
  std::lock_guard freed_lock(state_->freed_mutex);
  return remove_locked(key);
}

Result<std::optional<ValueGuard>, StorageError> BtreeMut::remove_deferred(Bytes key, std::vector<PageNumber>& deferred) {
  std::lock_guard freed_lock(state_->freed_mutex);
  edit_in_place_ = false;
  deferred_ = &deferred;
  auto result = remove_locked(key);
  // Reached on success and on error alike, since errors come back as values: later changes edit in
  // place again, and `deferred_` does not keep pointing at the caller's vector.
  edit_in_place_ = true;
  deferred_ = nullptr;
  return result;
}

// Deletes below the root, then settles what is left of the root itself, which has no neighbour to
// merge with and so may stay under-full. Caller holds `freed_mutex`.
Result<std::optional<ValueGuard>, StorageError> BtreeMut::remove_locked(Bytes key) {
  auto fail = [&](StorageError e) -> Result<std::optional<ValueGuard>, StorageError> {
    state_->failed.store(true);
    return unexpected(std::move(e));
  };
  if (!root_) return std::optional<ValueGuard>();
  auto page = pages_.get_page(root_->page_number, PageHint::None);
  if (!page) return fail(std::move(page.error()));
  auto result = delete_step(std::move(*page), root_->checksum, key);
  if (!result) return fail(std::move(result.error()));
  if (!result->removed) return std::optional<ValueGuard>();
  const std::uint64_t length = root_->length - 1;
  // Stays empty when the last pair of a root leaf was removed, which makes the tree empty again.
  std::optional<TreeRoot> next;
  if (auto* r = std::get_if<Rewritten>(&result->outcome)) {
    next = TreeRoot{r->child.page, r->child.checksum, length};
  } else if (auto* only = std::get_if<OnlyChild>(&result->outcome)) {
    // A root branch with one child left is not needed: that child becomes the root and the tree
    // loses a level.
    next = TreeRoot{only->child.page, only->child.checksum, length};
  } else if (auto* leaf_outcome = std::get_if<UnderfullLeaf>(&result->outcome)) {
    auto leaf = LeafAccessor::make(leaf_outcome->page.bytes(), spec_.fixed_key, spec_.fixed_value);
    if (!leaf) return fail(std::move(leaf.error()));
    // The root leaf is the whole tree, so its pairs less the removed one must match the new
    // length: 3 pairs and a stored length of 3 give 2 on both sides.
    if (leaf->num_pairs() - 1 != length) {
      return fail(StorageError::corrupted("Tree length does not match the entries of its root leaf"));
    }
    LeafBuilder b(pages_, state_->allocated, leaf->num_pairs() - 1, spec_.fixed_key, spec_.fixed_value);
    // The old leaf was already released in `delete_leaf`; the page reference in the outcome keeps
    // its pairs readable for this rebuild.
    if (auto ok = push_leaf(b, *leaf, leaf_outcome->removed); !ok) return fail(std::move(ok.error()));
    auto built = std::move(b).build();
    if (!built) return fail(std::move(built.error()));
    next = TreeRoot{built->page_number(), kPendingChecksum, length};
  } else if (auto* branch = std::get_if<UnderfullBranch>(&result->outcome)) {
    BranchBuilder b(pages_, state_->allocated, branch->children.size(), spec_.fixed_key);
    for (const auto& c : branch->children) b.push_child(c.page, c.checksum);
    for (const auto& k : branch->keys) b.push_key(k);
    auto built = std::move(b).build();
    if (!built) return fail(std::move(built.error()));
    next = TreeRoot{built->page_number(), kPendingChecksum, length};
  }
  // Set only after the new root page is built; on an earlier error the old root remains and the
  // transaction is marked failed.
  root_ = next;
  return std::move(result->removed);
}

// The outcome tells the caller what it must do. `Rewritten` names the page now standing here,
// which is the same page and checksum when nothing changed; the other kinds leave no finished page
// at this level, and the caller has to merge, drop or settle them.
Result<BtreeMut::DeleteResult, StorageError> BtreeMut::delete_step(PageRef page, Checksum checksum, Bytes key) {
  const DepthGuard level(depth_);
  if (depth_ > kMaxTreeDepth) return unexpected(too_deep());
  if (page.bytes().empty()) return unexpected(damaged_page(page.page_number(), "is empty"));
  switch (page.bytes()[0]) {
    case kPageTypeLeaf:
      return delete_leaf(std::move(page), checksum, key);
    case kPageTypeBranch:
      return delete_in_branch(std::move(page), checksum, key);
    default:
      return unexpected(damaged_page(page.page_number(), "has an unknown page type"));
  }
}

// Removes the pair in place, or builds a new leaf, or hands the work to the parent: an emptied
// leaf is dropped there, and an under-full one is merged from its old page without writing a leaf
// of its own first.
Result<BtreeMut::DeleteResult, StorageError> BtreeMut::delete_leaf(PageRef page, Checksum checksum, Bytes key) {
  const PageNumber number = page.page_number();
  auto leaf = LeafAccessor::make(page.bytes(), spec_.fixed_key, spec_.fixed_value);
  if (!leaf) return unexpected(std::move(leaf.error()));
  const std::size_t n = leaf->num_pairs();
  if (n == 0) return unexpected(damaged_page(number, "is a leaf without pairs"));
  auto pos = leaf->position(key, spec_.order);
  if (!pos) return unexpected(std::move(pos.error()));
  if (!pos->second) return DeleteResult{Rewritten{{number, checksum}}, std::nullopt};
  const std::size_t p = pos->first;
  auto all = leaf->pairs_length(0, n);
  auto r = leaf->entry_ranges(p);
  if (!all || !r) return unexpected(damaged_page(number, "has entries outside the page"));
  const std::size_t per_entry = (spec_.fixed_key ? 0 : 4) + (spec_.fixed_value ? 0 : 4);
  // Size of the leaf without the pair: 4 fixed bytes, the per-entry bytes of the n - 1 others, and
  // their data. With variable widths, 3 pairs of 90 bytes in all and a removed pair of 30, it is 4
  // + 8 * 2 + 90 - 30 = 80.
  const std::size_t remaining =
      4 + per_entry * (n - 1) + *all - (r->key_end - r->key_start) - (r->value_end - r->value_start);
  // For a page size of 4096 the bound is 1365 bytes; a leaf that falls below it is handed up for
  // merging.
  const std::size_t third = pages_.get_page_size() / 3;

  // A page of this transaction that stays at least a third full loses the pair where it lies; the
  // removed value is copied out first.
  if (n >= 2 && remaining >= third && may_edit(page)) {
    ValueGuard removed(copy_bytes(page.bytes().subspan(r->value_start, r->value_end - r->value_start)));
    page = PageRef();
    auto mut = pages_.get_page_mut(number);
    if (!mut) return unexpected(std::move(mut.error()));
    LeafMutator(mut->bytes_mut(), spec_.fixed_key, spec_.fixed_value).remove(p);
    return DeleteResult{Rewritten{{number, kPendingChecksum}}, std::move(removed)};
  }

  // The guard shares the page's buffer, so the removed value stays readable after the release
  // below.
  DeleteResult out{EmptiedLeaf{}, ValueGuard(page, r->value_start, r->value_end - r->value_start)};
  if (n == 1) {
    out.outcome = EmptiedLeaf{};
  } else if (remaining < third) {
    out.outcome = UnderfullLeaf{page, p};
  } else {
    LeafBuilder b(pages_, state_->allocated, n - 1, spec_.fixed_key, spec_.fixed_value);
    if (auto ok = push_leaf(b, *leaf, p); !ok) return unexpected(std::move(ok.error()));
    auto built = std::move(b).build();
    if (!built) return unexpected(std::move(built.error()));
    out.outcome = Rewritten{{built->page_number(), kPendingChecksum}};
  }
  page = PageRef();
  release_page(number);
  return out;
}

Result<BtreeMut::DeleteResult, StorageError> BtreeMut::delete_in_branch(PageRef page, Checksum checksum, Bytes key) {
  const PageNumber number = page.page_number();
  auto branch = BranchAccessor::make(page.bytes(), spec_.fixed_key);
  if (!branch) return unexpected(std::move(branch.error()));
  const std::size_t k = branch->num_keys();
  if (k == 0) return unexpected(damaged_page(number, "is a branch without keys"));
  // Checks all separators before this level changes anything. The lambda `sep` and the later
  // lookup of the key between two merged branches dereference `key(j)` without a test and rely on
  // this.
  for (std::size_t j = 0; j < k; ++j) {
    auto sep = branch->key(j);
    if (!sep || (spec_.fixed_key && sep->size() != *spec_.fixed_key)) {
      return unexpected(damaged_page(number, "has a key outside the page"));
    }
  }
  auto found = branch->child_for_key(key, spec_.order);
  if (!found) return unexpected(std::move(found.error()));
  const std::size_t i = found->first;  // plain names: lambdas below capture them
  const PageNumber child_page = found->second;
  const Checksum child_checksum = branch->child_checksum(i);
  auto child_ref = pages_.get_page(child_page, PageHint::None);
  if (!child_ref) return unexpected(std::move(child_ref.error()));
  auto below = delete_step(std::move(*child_ref), child_checksum, key);
  if (!below) return below;
  if (!below->removed) return DeleteResult{Rewritten{{number, checksum}}, std::nullopt};

  if (auto* rw = std::get_if<Rewritten>(&below->outcome)) {
    const ChildRef changed = rw->child;
    // An in-place edit under a child whose checksum here was pending already leaves this page
    // correct, so it and the levels above need no write.
    if (changed.page == child_page && changed.checksum == child_checksum) {
      return DeleteResult{Rewritten{{number, checksum}}, std::move(below->removed)};
    }
    if (may_edit(page)) {
      page = PageRef();
      auto mut = pages_.get_page_mut(number);
      if (!mut) return unexpected(std::move(mut.error()));
      BranchMutator(mut->bytes_mut()).write_child_page(i, changed.page, changed.checksum);
      return DeleteResult{Rewritten{{number, kPendingChecksum}}, std::move(below->removed)};
    }
    BranchBuilder b(pages_, state_->allocated, k + 1, spec_.fixed_key);
    // Keys and number of children stay the same, so only entry i is swapped, and neither a split
    // nor a merge is considered.
    if (auto ok = b.push_all_from(*branch); !ok) return unexpected(std::move(ok.error()));
    b.replace_child(i, changed.page, changed.checksum);
    auto built = std::move(b).build();
    if (!built) return unexpected(std::move(built.error()));
    const PageNumber rebuilt = built->page_number();
    page = PageRef();
    release_page(number);
    return DeleteResult{Rewritten{{rebuilt, kPendingChecksum}}, std::move(below->removed)};
  }

  // From here on the child has gone or must be merged. The branch is put together anew in `b`,
  // which takes views of keys, so their sources have to live until `finish_delete`.
  BranchBuilder b(pages_, state_->allocated, k + 1, spec_.fixed_key);
  auto child = [&](std::size_t c) { b.push_child(*branch->child_page(c), branch->child_checksum(c)); };
  auto sep = [&](std::size_t j) { b.push_key(*branch->key(j)); };
  // Set only when the partner is replaced by the merge; left empty, the partner stays in the tree
  // and is not released at the end.
  std::optional<PageNumber> merged_partner;
  PageRef partner_ref;  // keeps the partner's keys alive until this branch is finished
  std::optional<BranchBuilder> merge;  // keeps a split middle key's sources alive likewise
  // The left neighbour is the partner, except for the first child, which has only a right one: i =
  // 3 gives m = 2 and i = 0 gives m = 1. As k is at least 1, m is a valid child.
  const std::size_t m = i >= 1 ? i - 1 : 1;

  // Places the merged node(s) at m and every other child and key around them; key min(i, m), the
  // separator between the two merged nodes, disappears.
  auto place = [&](const std::vector<ChildRef>& merged, std::optional<Bytes> middle) {
    // With k = 3, i = 2 and m = 1 this writes c0, k0, merged, k2, c3, and k1 is gone. With two
    // merged nodes, `middle` stands between them in its stead.
    for (std::size_t j = 0; j <= k; ++j) {
      if (j == i) continue;
      if (j == m) {
        b.push_child(merged[0].page, merged[0].checksum);
        if (merged.size() == 2) {
          b.push_key(*middle);
          b.push_child(merged[1].page, merged[1].checksum);
        }
        if (std::max(i, m) < k) sep(std::max(i, m));
        continue;
      }
      child(j);
      if (j < k) sep(j);
    }
  };

  if (std::holds_alternative<EmptiedLeaf>(below->outcome)) {
    // Child i goes with one key: its right separator i, or for the last child the key k - 1 before
    // it. With k = 2, dropping child 2 drops key 1. With k = 1, one child and no key remain.
    for (std::size_t c = 0; c <= k; ++c) {
      if (c != i) child(c);
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (i < k ? j != i : j != k - 1) sep(j);
    }
  } else if (auto* under = std::get_if<UnderfullLeaf>(&below->outcome)) {
    auto partner_page = pages_.get_page(*branch->child_page(m), PageHint::None);
    if (!partner_page) return unexpected(std::move(partner_page.error()));
    partner_ref = std::move(*partner_page);
    if (partner_ref.bytes().empty() || partner_ref.bytes()[0] != kPageTypeLeaf) {
      return unexpected(damaged_page(partner_ref.page_number(), "is not a leaf beside a leaf"));
    }
    auto mine = LeafAccessor::make(under->page.bytes(), spec_.fixed_key, spec_.fixed_value);
    auto theirs = LeafAccessor::make(partner_ref.bytes(), spec_.fixed_key, spec_.fixed_value);
    if (!mine || !theirs) return unexpected(damaged_page(partner_ref.page_number(), "is shorter than its header"));
    auto partner_total = theirs->total_length();
    if (!partner_total) return unexpected(damaged_page(partner_ref.page_number(), "has entries outside the page"));
    if (theirs->num_pairs() == 1 && *partner_total >= pages_.get_page_size()) {
      // A partner filled by one large value is not merged with; this leaf is rebuilt alone.
      LeafBuilder lb(pages_, state_->allocated, mine->num_pairs() - 1, spec_.fixed_key, spec_.fixed_value);
      if (auto ok = push_leaf(lb, *mine, under->removed); !ok) return unexpected(std::move(ok.error()));
      auto built = std::move(lb).build();
      if (!built) return unexpected(std::move(built.error()));
      if (auto ok = b.push_all_from(*branch); !ok) return unexpected(std::move(ok.error()));
      b.replace_child(i, built->page_number(), kPendingChecksum);
    } else {
      LeafBuilder lb(pages_, state_->allocated, mine->num_pairs() + theirs->num_pairs() - 1, spec_.fixed_key,
                     spec_.fixed_value);
      if (i < m) {
        if (auto ok = push_leaf(lb, *mine, under->removed); !ok) return unexpected(std::move(ok.error()));
        if (auto ok = push_leaf(lb, *theirs, std::nullopt); !ok) return unexpected(std::move(ok.error()));
      } else {
        if (auto ok = push_leaf(lb, *theirs, std::nullopt); !ok) return unexpected(std::move(ok.error()));
        if (auto ok = push_leaf(lb, *mine, under->removed); !ok) return unexpected(std::move(ok.error()));
      }
      merged_partner = partner_ref.page_number();
      // Pairs that do not fit one page come out as two leaves again, with a new separator between
      // them; the number of children is then unchanged.
      if (lb.should_split(pages_.get_page_size())) {
        auto split = std::move(lb).build_split();
        if (!split) return unexpected(std::move(split.error()));
        auto& [left, middle, right] = *split;
        place({{left.page_number(), kPendingChecksum}, {right.page_number(), kPendingChecksum}}, middle);
      } else {
        auto built = std::move(lb).build();
        if (!built) return unexpected(std::move(built.error()));
        place({{built->page_number(), kPendingChecksum}}, std::nullopt);
      }
    }
  } else {
    // An under-full branch or a lone child below: merge it into the partner branch.
    auto partner_page = pages_.get_page(*branch->child_page(m), PageHint::None);
    if (!partner_page) return unexpected(std::move(partner_page.error()));
    partner_ref = std::move(*partner_page);
    if (partner_ref.bytes().empty() || partner_ref.bytes()[0] != kPageTypeBranch) {
      return unexpected(damaged_page(partner_ref.page_number(), "is not a branch beside a branch"));
    }
    auto theirs = BranchAccessor::make(partner_ref.bytes(), spec_.fixed_key);
    if (!theirs) return unexpected(std::move(theirs.error()));
    std::vector<ChildRef> own_children;
    std::vector<Bytes> own_keys;
    if (auto* ub = std::get_if<UnderfullBranch>(&below->outcome)) {
      own_children = ub->children;
      for (const auto& key_bytes : ub->keys) own_keys.emplace_back(key_bytes.data(), key_bytes.size());
    } else {
      own_children = {std::get<OnlyChild>(below->outcome).child};
    }
    // The separator between the two branches comes down into the merged one, as it still divides
    // their children. A partner with 4 children and 3 keys plus a lone child gives 5 children and
    // 3 + 1 = 4 keys.
    const Bytes s = *branch->key(std::min(i, m));
    merge.emplace(pages_, state_->allocated, theirs->child_count() + own_children.size(), spec_.fixed_key);
    BranchBuilder& g = *merge;
    auto push_theirs_children = [&] {
      for (std::size_t c = 0; c < theirs->child_count(); ++c) g.push_child(*theirs->child_page(c), theirs->child_checksum(c));
    };
    auto push_theirs_keys = [&]() -> bool {
      for (std::size_t j = 0; j < theirs->num_keys(); ++j) {
        auto kb = theirs->key(j);
        if (!kb || (spec_.fixed_key && kb->size() != *spec_.fixed_key)) return false;
        g.push_key(*kb);
      }
      return true;
    };
    bool keys_ok;
    // Children and keys are pushed from left to right, with `s` between both groups of keys; in
    // another order the keys would lead searches to the wrong children.
    if (i < m) {
      for (const auto& c : own_children) g.push_child(c.page, c.checksum);
      push_theirs_children();
      for (const Bytes kb : own_keys) g.push_key(kb);
      g.push_key(s);
      keys_ok = push_theirs_keys();
    } else {
      push_theirs_children();
      for (const auto& c : own_children) g.push_child(c.page, c.checksum);
      keys_ok = push_theirs_keys();
      g.push_key(s);
      for (const Bytes kb : own_keys) g.push_key(kb);
    }
    if (!keys_ok) return unexpected(damaged_page(partner_ref.page_number(), "has a key outside the page"));
    merged_partner = partner_ref.page_number();
    if (g.should_split(pages_.get_page_size())) {
      auto split = std::move(g).build_split();
      if (!split) return unexpected(std::move(split.error()));
      auto& [left, middle, right] = *split;
      place({{left.page_number(), kPendingChecksum}, {right.page_number(), kPendingChecksum}}, middle);
    } else {
      auto built = std::move(g).build();
      if (!built) return unexpected(std::move(built.error()));
      place({{built->page_number(), kPendingChecksum}}, std::nullopt);
    }
  }

  // Chooses the outcome by the size of what is left: a written page, or a node for the caller to
  // merge in turn. Merging thus moves up level by level until a branch is large enough or the root
  // is reached.
  auto finished = std::move(b).finish_delete(pages_.get_page_size());
  if (!finished) return unexpected(std::move(finished.error()));
  DeleteResult out{EmptiedLeaf{}, std::move(below->removed)};
  std::visit([&](auto&& v) { out.outcome = std::move(v); }, std::move(*finished));
  // Only now are both pages let go: the builder needed the keys in them until `finish_delete`
  // returned.
  partner_ref = PageRef();
  if (merged_partner) release_page(*merged_partner);
  page = PageRef();
  release_page(number);
  return out;
}

}  // namespace mosk::tree_store
