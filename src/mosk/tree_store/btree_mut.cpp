/*
 * Inserts, reads and overwrites entries of one tree by walking from the root page to a leaf, and
 * computes or verifies its checksums. An insert recurses down, then each level on the way back
 * edits its page in place or builds a replacement, and reports page number, checksum and a
 * possible split sibling to the level above; the root is set last. Replaced pages go through one
 * release routine, which needs the shared freed-page mutex held. Changed pages carry a pending
 * checksum until the finalizing pass fills in the real ones, children before parents.
 */
#include "mosk/tree_store/btree_mut.h"

#include <algorithm>

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "platform/error/assert.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/branch_builder.h"
#include "mosk/tree_store/branch_mutator.h"
#include "mosk/tree_store/damaged_page.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/leaf_builder.h"
#include "mosk/tree_store/leaf_mutator.h"
#include "mosk/tree_store/tree_checksums.h"

namespace mosk::tree_store {


using page_store::Checksum;
using page_store::PageHint;
using page_store::PageNumber;
using page_store::PageRef;
using page_store::TreeRoot;

namespace {
std::vector<std::uint8_t> copy(Bytes b) { return {b.begin(), b.end()}; }
}  // namespace

// The count of two is the caller's `page` plus the cache's reference. A `ValueGuard` handed out by
// an earlier `get` makes it three, so the page is rebuilt and the guard keeps reading the old
// bytes.
bool BtreeMut::may_edit(const PageRef& page) const noexcept {
  // Besides `page`, only the page cache may hold the buffer; a guard or iterator that still reads
  // it keeps the page from being edited (the caller rebuilds it instead).
  return edit_in_place_ && pages_.uncommitted(page.page_number()) && page.buffer().use_count() <= 2;
}

void BtreeMut::release_page(const PageNumber& page) {
  // With in-place edits off, `remove_deferred` has set `deferred_`, so the pointer is valid here.
  // The page is neither freed nor added to `freed_pages`, because a running drain may still read
  // it.
  if (!edit_in_place_) {
    deferred_->push_back(page);
    return;
  }
  // Taken while `freed_mutex` is already held, so the order is freed first, allocated second;
  // another path taking both must keep that order to avoid a deadlock.
  std::lock_guard lock(state_->allocated.mutex);
  // A page from this transaction belongs to no committed tree and can go at once. A committed one
  // may still be read by others, so it is only listed.
  if (!pages_.free_if_uncommitted(page, state_->allocated.tracker)) state_->freed_pages.push_back(page);
}

Result<std::optional<ValueGuard>, StorageError> BtreeMut::insert(Bytes key, Bytes value) {
  if (value.size() > kMaxValueLength) return unexpected(StorageError::value_too_large(value.size()));
  if (key.size() > kMaxValueLength) return unexpected(StorageError::value_too_large(key.size()));
  std::lock_guard freed_lock(state_->freed_mutex);
  // Errors from here on mark the transaction failed, even those met before a page changed, since
  // the steps below do not report how far they came.
  auto fail = [&](StorageError e) -> Result<std::optional<ValueGuard>, StorageError> {
    state_->failed.store(true);
    return unexpected(std::move(e));
  };
  if (!root_) {
    LeafBuilder b(pages_, state_->allocated, 1, spec_.fixed_key, spec_.fixed_value);
    b.push(key, value);
    auto page = std::move(b).build();
    if (!page) return fail(std::move(page.error()));
    root_ = TreeRoot{page->page_number(), kPendingChecksum, 1};
    return std::optional<ValueGuard>();
  }
  auto page = pages_.get_page(root_->page_number, PageHint::None);
  if (!page) return fail(std::move(page.error()));
  // The reference is moved in rather than copied: an extra one kept here would raise the buffer's
  // use count, and `may_edit` would then refuse the root page.
  auto outcome = insert_step(std::move(*page), root_->checksum, key, value);
  if (!outcome) return fail(std::move(outcome.error()));
  // A replaced value leaves the count alone: with 7 entries, a new key gives 8 and an existing key
  // stays at 7.
  const std::uint64_t length = root_->length + (outcome->displaced ? 0 : 1);
  if (!outcome->sibling) {
    root_ = TreeRoot{outcome->root, outcome->checksum, length};
  } else {
    BranchBuilder b(pages_, state_->allocated, 2, spec_.fixed_key);
    b.push_child(outcome->root, outcome->checksum);
    b.push_key(outcome->sibling->key);
    b.push_child(outcome->sibling->page, outcome->sibling->checksum);
    auto branch = std::move(b).build();
    if (!branch) return fail(std::move(branch.error()));
    root_ = TreeRoot{branch->page_number(), kPendingChecksum, length};
  }
  return std::move(outcome->displaced);
}

Result<BtreeMut::InsertOutcome, StorageError> BtreeMut::insert_step(PageRef page, Checksum checksum, Bytes key,
                                                                    Bytes value) {
  const DepthGuard level(depth_);
  if (depth_ > kMaxTreeDepth) return unexpected(too_deep());
  if (page.bytes().empty()) return unexpected(damaged_page(page.page_number(), "is empty"));
  switch (page.bytes()[0]) {
    case kPageTypeLeaf:
      return insert_leaf(std::move(page), checksum, key, value);
    case kPageTypeBranch:
      return insert_branch(std::move(page), checksum, key, value);
    default:
      return unexpected(damaged_page(page.page_number(), "has an unknown page type"));
  }
}

// Tries a separate leaf beside an oversized one, then an edit in place, and otherwise rebuilds all
// pairs into one or two new leaves. `page` stays held while `leaf` is read, as the accessor looks
// into its bytes.
Result<BtreeMut::InsertOutcome, StorageError> BtreeMut::insert_leaf(PageRef page, Checksum checksum, Bytes key,
                                                                    Bytes value) {
  const PageNumber number = page.page_number();
  auto leaf = LeafAccessor::make(page.bytes(), spec_.fixed_key, spec_.fixed_value);
  if (!leaf) return unexpected(std::move(leaf.error()));
  const std::size_t n = leaf->num_pairs();
  if (n == 0) return unexpected(damaged_page(number, "is a leaf without pairs"));
  auto pos = leaf->position(key, spec_.order);
  if (!pos) return unexpected(std::move(pos.error()));
  const auto [position, found] = *pos;
  auto total = leaf->total_length();
  if (!total) return unexpected(damaged_page(number, "has entries outside the page"));

  // A leaf whose one value fills a page is left alone; the new pair gets a leaf of its own.
  if (n == 1 && !found && *total >= pages_.get_page_size()) {
    LeafBuilder b(pages_, state_->allocated, 1, spec_.fixed_key, spec_.fixed_value);
    b.push(key, value);
    auto fresh = std::move(b).build();
    if (!fresh) return unexpected(std::move(fresh.error()));
    // The separator is the key of the left leaf in both cases. If the old leaf holds key 5,
    // inserting 3 puts the new leaf left with separator 3; inserting 8 keeps the old leaf left
    // with separator 5. The old page keeps its number and checksum and is not released.
    if (position == 0) {
      return InsertOutcome{fresh->page_number(), kPendingChecksum, Sibling{copy(key), number, checksum}, {}};
    }
    return InsertOutcome{number, checksum, Sibling{copy(*leaf->key(0)), fresh->page_number(), kPendingChecksum}, {}};
  }

  // A page this transaction wrote is edited where it lies when the pair fits its free space. A leaf
  // spanning several pages takes new pairs in place only at its end.
  if (may_edit(page)) {
    const std::size_t free = page.bytes().size() - *total;
    bool fits = false;
    std::optional<ValueGuard> displaced;
    if (found) {
      fits = spec_.fixed_value ? true
                               : LeafMutator::value_fits_in_place(page.bytes(), position, spec_.fixed_key, value.size());
      if (fits) {
        // The old value is copied, not referenced, because the edit below overwrites the bytes it
        // stands in.
        auto old = leaf->entry(position);
        if (!old) return unexpected(damaged_page(number, "has entries outside the page"));
        displaced.emplace(copy(old->second));
      }
    } else if (number.page_order == 0 || position == n) {
      // A variable-width side costs 4 bytes besides its data: a 10-byte key with a 20-byte value
      // needs 38 bytes if both are variable, and 30 if both widths are fixed.
      const std::size_t needed = key.size() + value.size() + (spec_.fixed_key ? 0 : 4) + (spec_.fixed_value ? 0 : 4);
      fits = needed <= free;
    }
    if (fits) {
      // This step's own read reference goes before the page is taken for writing, so nothing below
      // may read through `leaf` any more.
      page = PageRef();
      auto mut = pages_.get_page_mut(number);
      if (!mut) return unexpected(std::move(mut.error()));
      LeafMutator editor(mut->bytes_mut(), spec_.fixed_key, spec_.fixed_value);
      if (found) {
        editor.replace_value(position, value);
      } else {
        editor.insert(position, key, value);
      }
      return InsertOutcome{number, kPendingChecksum, std::nullopt, std::move(displaced)};
    }
  }

  LeafBuilder b(pages_, state_->allocated, n + 1, spec_.fixed_key, spec_.fixed_value);
  // The new pair goes in front of the entry at `position`, and on a match that entry is skipped.
  // With keys 2, 4, 6, inserting 4 writes 2, the new 4, 6; inserting 5 writes 2, 4, 5, 6.
  for (std::size_t i = 0; i < n; ++i) {
    if (i == position) b.push(key, value);
    if (found && i == position) continue;
    auto e = leaf->entry(i);
    if (!e) return unexpected(damaged_page(number, "has entries outside the page"));
    if ((spec_.fixed_key && e->first.size() != *spec_.fixed_key) ||
        (spec_.fixed_value && e->second.size() != *spec_.fixed_value)) {
      return unexpected(damaged_page(number, "has an entry of the wrong width"));
    }
    b.push(e->first, e->second);
  }
  if (position == n) b.push(key, value);

  InsertOutcome out;
  if (b.should_split(pages_.get_page_size())) {
    auto split = std::move(b).build_split();
    if (!split) return unexpected(std::move(split.error()));
    auto& [left, separator, right] = *split;
    out.root = left.page_number();
    out.checksum = kPendingChecksum;
    out.sibling = Sibling{copy(separator), right.page_number(), kPendingChecksum};
  } else {
    auto built = std::move(b).build();
    if (!built) return unexpected(std::move(built.error()));
    out.root = built->page_number();
    out.checksum = kPendingChecksum;
  }
  // The new leaves exist; only now is the old one let go. A displaced value stays readable through
  // the old page's buffer, also when that page is freed at once.
  if (found) {
    const auto r = *leaf->entry_ranges(position);
    out.displaced.emplace(page, r.value_start, r.value_end - r.value_start);
  }
  page = PageRef();
  release_page(number);
  return out;
}

Result<BtreeMut::InsertOutcome, StorageError> BtreeMut::insert_branch(PageRef page, Checksum checksum, Bytes key,
                                                                      Bytes value) {
  const PageNumber number = page.page_number();
  auto branch = BranchAccessor::make(page.bytes(), spec_.fixed_key);
  if (!branch) return unexpected(std::move(branch.error()));
  const std::size_t k = branch->num_keys();
  if (k == 0) return unexpected(damaged_page(number, "is a branch without keys"));
  auto child = branch->child_for_key(key, spec_.order);
  if (!child) return unexpected(std::move(child.error()));
  const auto [i, child_page] = *child;
  const Checksum child_checksum = branch->child_checksum(i);
  auto child_ref = pages_.get_page(child_page, PageHint::None);
  if (!child_ref) return unexpected(std::move(child_ref.error()));
  auto below = insert_step(std::move(*child_ref), child_checksum, key, value);
  if (!below) return below;

  // This happens when the child was edited in place and its checksum here was already pending.
  // This page is then still right and its own checksum is pending too, so no level above needs a
  // write.
  if (!below->sibling && below->root == child_page && below->checksum == child_checksum) {
    return InsertOutcome{number, checksum, std::nullopt, std::move(below->displaced)};
  }
  // Swapping one child's number and checksum keeps the page's size, so it can be done in place. A
  // sibling adds a key and a child and takes the rebuild below instead.
  if (!below->sibling && may_edit(page)) {
    page = PageRef();
    auto mut = pages_.get_page_mut(number);
    if (!mut) return unexpected(std::move(mut.error()));
    BranchMutator(mut->bytes_mut()).write_child_page(i, below->root, below->checksum);
    return InsertOutcome{number, kPendingChecksum, std::nullopt, std::move(below->displaced)};
  }

  BranchBuilder b(pages_, state_->allocated, k + 2, spec_.fixed_key);
  for (std::size_t c = 0; c <= k; ++c) {
    if (c == i) {
      b.push_child(below->root, below->checksum);
      if (below->sibling) b.push_child(below->sibling->page, below->sibling->checksum);
    } else {
      b.push_child(*branch->child_page(c), branch->child_checksum(c));
    }
  }
  // The sibling's key goes in right before key i, between the two halves of child i. With k = 2
  // and i = 1 the children become c0, root, sibling, c2 and the keys k0, new, k1. The loop runs to
  // k so that a split of the last child still gets its key.
  for (std::size_t j = 0; j <= k; ++j) {
    if (j == i && below->sibling) b.push_key(below->sibling->key);
    if (j == k) break;
    auto sep = branch->key(j);
    if (!sep) return unexpected(damaged_page(number, "has a key outside the page"));
    if (spec_.fixed_key && sep->size() != *spec_.fixed_key) return unexpected(damaged_page(number, "has a key of the wrong width"));
    b.push_key(*sep);
  }
  InsertOutcome out;
  out.displaced = std::move(below->displaced);
  out.checksum = kPendingChecksum;
  if (b.should_split(pages_.get_page_size())) {
    auto split = std::move(b).build_split();
    if (!split) return unexpected(std::move(split.error()));
    auto& [left, middle, right] = *split;
    out.root = left.page_number();
    out.sibling = Sibling{copy(middle), right.page_number(), kPendingChecksum};
  } else {
    auto built = std::move(b).build();
    if (!built) return unexpected(std::move(built.error()));
    out.root = built->page_number();
  }
  page = PageRef();
  release_page(number);
  return out;
}

// Needs no `freed_mutex`, because no page is released, and does not set the failed flag, because
// errors come before the first write.
Result<void, StorageError> BtreeMut::insert_inplace(Bytes key, Bytes value) {
  KESTRUNE_ASSERT(root_.has_value(), "Key not found (tree is empty)");
  auto page = pages_.get_page_mut(root_->page_number);
  if (!page) return unexpected(std::move(page.error()));
  if (auto ok = insert_inplace_step(std::move(*page), key, value); !ok) return ok;
  root_->checksum = kPendingChecksum;
  return {};
}

// Takes each page of the path for writing on the way down and writes on the way back up, leaf
// first. By the time the first byte changes, every page of the path has been obtained and checked,
// so no error can follow.
Result<void, StorageError> BtreeMut::insert_inplace_step(page_store::PageMut page, Bytes key, Bytes value) {
  const PageNumber number = page.page_number();
  KESTRUNE_ASSERT(pages_.uncommitted(number), "self.mem.uncommitted(page.get_page_number())");
  const Bytes bytes = page.bytes();
  if (bytes.empty()) return unexpected(damaged_page(number, "is empty"));
  if (bytes[0] == kPageTypeLeaf) {
    auto leaf = LeafAccessor::make(bytes, spec_.fixed_key, spec_.fixed_value);
    if (!leaf) return unexpected(std::move(leaf.error()));
    auto pos = leaf->position(key, spec_.order);
    if (!pos) return unexpected(std::move(pos.error()));
    KESTRUNE_ASSERT(pos->second, "found");
    auto old = leaf->entry(pos->first);
    if (!old || !leaf->total_length()) return unexpected(damaged_page(number, "has entries outside the page"));
    KESTRUNE_ASSERT(value.size() <= old->second.size(), "value.len() <= old_len");
    LeafMutator(page.bytes_mut(), spec_.fixed_key, spec_.fixed_value).replace_value(pos->first, value);
    return {};
  }
  if (bytes[0] != kPageTypeBranch) return unexpected(damaged_page(number, "has an unknown page type"));
  auto branch = BranchAccessor::make(bytes, spec_.fixed_key);
  if (!branch) return unexpected(std::move(branch.error()));
  if (branch->num_keys() == 0) return unexpected(damaged_page(number, "is a branch without keys"));
  auto child = branch->child_for_key(key, spec_.order);
  if (!child) return unexpected(std::move(child.error()));
  const auto [i, child_page] = *child;
  auto child_mut = pages_.get_page_mut(child_page);
  if (!child_mut) return unexpected(std::move(child_mut.error()));
  if (auto ok = insert_inplace_step(std::move(*child_mut), key, value); !ok) return ok;
  BranchMutator(page.bytes_mut()).write_child_page(i, child_page, kPendingChecksum);
  return {};
}

// Walks down in a loop and keeps one page at a time; the next child's number is taken out before
// the current page is dropped. It takes no lock and leaves the failed flag alone.
Result<std::optional<ValueGuard>, StorageError> BtreeMut::get(Bytes key) const {
  if (!root_) return std::optional<ValueGuard>();
  PageNumber at = root_->page_number;
  for (int depth = 0; depth < 64; ++depth) {
    auto page = pages_.get_page(at, PageHint::None);
    if (!page) return unexpected(std::move(page.error()));
    const Bytes bytes = page->bytes();
    if (bytes.empty()) return unexpected(damaged_page(at, "is empty"));
    if (bytes[0] == kPageTypeBranch) {
      auto branch = BranchAccessor::make(bytes, spec_.fixed_key);
      if (!branch) return unexpected(std::move(branch.error()));
      auto child = branch->child_for_key(key, spec_.order);
      if (!child) return unexpected(std::move(child.error()));
      at = child->second;
      continue;
    }
    if (bytes[0] != kPageTypeLeaf) return unexpected(damaged_page(at, "has an unknown page type"));
    auto leaf = LeafAccessor::make(bytes, spec_.fixed_key, spec_.fixed_value);
    if (!leaf) return unexpected(std::move(leaf.error()));
    auto pos = leaf->position(key, spec_.order);
    if (!pos) return unexpected(std::move(pos.error()));
    if (!pos->second) return std::optional<ValueGuard>();
    auto r = leaf->entry_ranges(pos->first);
    if (!r) return unexpected(damaged_page(at, "has entries outside the page"));
    // The page reference moves into the guard, which keeps the value readable. The ranges are
    // offsets into the page, so they remain right after the move.
    return std::optional<ValueGuard>(ValueGuard(std::move(*page), r->value_start, r->value_end - r->value_start));
  }
  return unexpected(StorageError::corrupted("Tree is deeper than any tree this engine writes"));
}

// Works from the bottom up, since a branch page contains its children's checksums and its own can
// be computed only once those are final.
Result<Checksum, StorageError> BtreeMut::finalize_page(const PageNumber& number, std::size_t depth) {
  if (depth >= kMaxTreeDepth) return unexpected(too_deep());
  auto page = pages_.get_page(number, PageHint::None);
  if (!page) return unexpected(std::move(page.error()));
  if (!page->bytes().empty() && page->bytes()[0] == kPageTypeBranch) {
    auto branch = BranchAccessor::make(page->bytes(), spec_.fixed_key);
    if (!branch) return unexpected(std::move(branch.error()));
    std::vector<std::pair<std::size_t, Checksum>> updates;
    for (std::size_t c = 0; c < branch->child_count(); ++c) {
      const PageNumber child = *branch->child_page(c);
      // A committed child already has its real checksum recorded, and nothing below it can be from
      // this transaction, because a change there would have replaced the path down to it.
      if (!pages_.uncommitted(child)) continue;
      auto sum = finalize_page(child, depth + 1);
      if (!sum) return sum;
      updates.emplace_back(c, *sum);
    }
    // Sums are collected first and written together, so the read reference and the accessor on it
    // are done with before the page is taken for writing.
    if (!updates.empty()) {
      *page = PageRef();
      auto mut = pages_.get_page_mut(number);
      if (!mut) return unexpected(std::move(mut.error()));
      auto bytes = mut->bytes_mut();
      // The checksum of child c stands at byte 8 + 16 * c, so for child 2 at byte 40.
      for (const auto& [c, sum] : updates) page_store::store_checksum(sum, bytes.data() + 8 + 16 * c);
      return branch_page_checksum(mut->bytes(), number, spec_);
    }
  }
  return tree_page_checksum(page->bytes(), number, spec_);
}

Result<std::optional<TreeRoot>, StorageError> BtreeMut::finalize_dirty_checksums() {
  if (!root_ || !pages_.uncommitted(root_->page_number)) return root_;
  auto sum = finalize_page(root_->page_number, 0);
  if (!sum) return unexpected(std::move(sum.error()));
  root_->checksum = *sum;
  return root_;
}

namespace {

// Checks a page's own checksum before using its child list, then each child against the checksum
// recorded for it. Unsound structure counts as a mismatch; errors are kept for failed reads.
Result<bool, StorageError> verify_below(page_store::PageManager& pages, const PageNumber& number, Checksum expected,
                                        const TreeSpec& spec, std::size_t depth) {
  if (depth >= kMaxTreeDepth) return false;
  auto page = pages.get_page(number, PageHint::None);
  if (!page) {
    // A child number outside the file is a structure fault of the page that named it.
    if (page.error().kind() == StorageErrorKind::Corrupted) return false;
    return unexpected(std::move(page.error()));
  }
  auto sum = tree_page_checksum(page->bytes(), number, spec);
  if (!sum || *sum != expected) return false;
  if (page->bytes()[0] != kPageTypeBranch) return true;
  auto branch = BranchAccessor::make(page->bytes(), spec.fixed_key);
  if (!branch) return false;
  for (std::size_t c = 0; c < branch->child_count(); ++c) {
    auto child = branch->child_page(c);
    if (!child) return false;
    auto ok = verify_below(pages, *child, branch->child_checksum(c), spec, depth + 1);
    if (!ok || !*ok) return ok;
  }
  return true;
}

}  // namespace

Result<bool, StorageError> verify_subtree_checksums(page_store::PageManager& pages, const PageNumber& number,
                                                    Checksum expected, const TreeSpec& spec) {
  return verify_below(pages, number, expected, spec, 0);
}

}  // namespace mosk::tree_store
