/*
 * Scans a range by moving a front position, a stack of frames from root to leaf, towards a back
 * position that `make` finds once. Each end has a flag telling whether the entry it stands on
 * belongs to the range. `next_entry` steps the front unless its entry is still to be handed out,
 * and compares it with the back only when both stand in the same leaf. The end of the range or an
 * error closes the iterator, so later calls yield nothing.
 */
#include "mosk/tree_store/range_iter.h"

#include <fmt/format.h>

#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/damaged_page.h"

namespace mosk::tree_store {

using page_store::PageHint;
using page_store::PageNumber;
using page_store::PageRef;

namespace {
StorageError malformed(const PageRef& p) {
  return damaged_page(p.page_number(), "is not a tree page");
}
}  // namespace

Result<RangeIter::Frame, StorageError> RangeIter::frame_for(PageRef page, bool from_end) const {
  if (page.bytes().size() < 4) return unexpected(malformed(page));
  const std::uint8_t type = page.bytes()[0];
  if (type != kPageTypeLeaf && type != kPageTypeBranch) return unexpected(malformed(page));
  Frame f{std::move(page), 0, type == kPageTypeLeaf, std::nullopt};
  if (f.leaf) f.view = LeafAccessor::try_make(f.page.bytes(), spec_.fixed_key, spec_.fixed_value);
  const std::size_t n = count(f);
  // Rejecting empty leaves here lets `seek_bound` use `n - 1` as the last entry.
  if (f.leaf && n == 0) return unexpected(malformed(f.page));
  if (from_end) f.index = f.leaf ? n - 1 : n;
  return f;
}

Result<void, StorageError> RangeIter::seek_first(PageRef root, Position& out) const {
  PageRef page = std::move(root);
  for (;;) {
    auto frame = frame_for(std::move(page), false);
    if (!frame) return unexpected(std::move(frame.error()));
    if (frame->leaf) {
      out.push_back(std::move(*frame));
      return {};
    }
    auto branch = BranchAccessor::make(frame->page.bytes(), spec_.fixed_key);
    if (!branch) return unexpected(std::move(branch.error()));
    // Stops one level short of the limit, which leaves room for the leaf on top of the branches.
    if (out.size() + 1 >= kMaxTreeDepth) return unexpected(too_deep());
    auto child = pages_->get_page(*branch->child_page(0), hint_);
    if (!child) return unexpected(std::move(child.error()));
    // Child 0 is already being descended into, so `step` must go on with child 1.
    frame->index = 1;
    out.push_back(std::move(*frame));
    page = std::move(*child);
  }
}

// Descends to the leaf where `key` belongs and stands on its entry, or on the next larger one in
// that leaf. With keys 10, 20, 30, a lower bound of 20 gives index 1, included or not as asked; a
// lower bound of 15 also gives index 1 and includes it, while an upper bound of 15 gives index 1
// and leaves it out.
Result<bool, StorageError> RangeIter::seek_bound(PageRef root, Bytes key, bool inclusive, bool lower,
                                                 Position& out) const {
  PageRef page = std::move(root);
  for (;;) {
    auto frame = frame_for(std::move(page), false);
    if (!frame) return unexpected(std::move(frame.error()));
    if (frame->leaf) {
      auto leaf = LeafAccessor::make(frame->page.bytes(), spec_.fixed_key, spec_.fixed_value);
      if (!leaf) return unexpected(std::move(leaf.error()));
      auto pos = leaf->position(key, spec_.order);
      if (!pos) return unexpected(std::move(pos.error()));
      const std::size_t n = leaf->num_pairs();
      bool include;
      if (pos->first < n) {
        frame->index = pos->first;
        include = lower ? (inclusive || !pos->second) : (inclusive && pos->second);
      } else {
        // Every key here is smaller than the bound. As a lower bound the last entry lies before
        // the range, so the flag is false and the first step moves to the next leaf; as an upper
        // bound it is the last entry wanted.
        frame->index = n - 1;
        include = !lower;
      }
      out.push_back(std::move(*frame));
      return include;
    }
    auto branch = BranchAccessor::make(frame->page.bytes(), spec_.fixed_key);
    if (!branch) return unexpected(std::move(branch.error()));
    auto c = branch->child_for_key(key, spec_.order);
    if (!c) return unexpected(std::move(c.error()));
    if (out.size() + 1 >= kMaxTreeDepth) return unexpected(too_deep());
    auto child = pages_->get_page(c->second, hint_);
    if (!child) return unexpected(std::move(child.error()));
    // The front visits the children after c later; the back never steps, so its frames only mark the path.
    frame->index = c->first + 1;
    out.push_back(std::move(*frame));
    page = std::move(*child);
  }
}

Result<void, StorageError> RangeIter::step(Position& pos) const {
  if (!pos.empty() && pos.back().leaf) {
    if (pos.back().index + 1 < count(pos.back())) {
      ++pos.back().index;
      return {};
    }
    // The leaf is used up; the branches below it on the stack know which child comes next.
    pos.pop_back();
  }
  // Drops finished branches, then descends by one level per round until a leaf is on top. A branch
  // with 3 keys has children 0 to 3, so index 3 is still valid and 4 means finished.
  for (;;) {
    while (!pos.empty() && pos.back().index > count(pos.back())) pos.pop_back();
    if (pos.empty()) return {};
    if (pos.size() >= kMaxTreeDepth) {
      pos.clear();
      return unexpected(too_deep());
    }
    Frame& top = pos.back();
    auto branch = BranchAccessor::make(top.page.bytes(), spec_.fixed_key);
    if (!branch) return unexpected(std::move(branch.error()));
    auto child = pages_->get_page(*branch->child_page(top.index), hint_);
    if (!child) {
      pos.clear();
      return unexpected(std::move(child.error()));
    }
    // Must precede the push below, which may reallocate the stack and leave `top` dangling.
    ++top.index;
    auto frame = frame_for(std::move(*child), false);
    if (!frame) {
      pos.clear();
      return unexpected(std::move(frame.error()));
    }
    const bool leaf = frame->leaf;
    pos.push_back(std::move(*frame));
    if (leaf) return {};
  }
}

Result<RangeIter, StorageError> RangeIter::make(page_store::PageManager& pages, std::optional<PageNumber> root,
                                                const TreeSpec& spec, PageHint hint, const Bound& start,
                                                const Bound& end) {
  RangeIter it(pages, spec, hint);
  // Reversed bounds give an empty range, not an error, and so do equal ones unless both are
  // included. They must be caught here: with the back in an earlier leaf, the front would never
  // meet it and would run to the end of the tree.
  if (start.kind != Bound::Kind::Unbounded && end.kind != Bound::Kind::Unbounded) {
    auto c = spec.order(start.key, end.key);
    if (!c) return unexpected(StorageError::corrupted("Range bounds cannot be ordered"));
    const bool exclusive = start.kind == Bound::Kind::Excluded || end.kind == Bound::Kind::Excluded;
    if ((exclusive && *c >= 0) || (!exclusive && *c > 0)) {
      it.close();
      return it;
    }
  }
  if (!root) {
    it.close();
    return it;
  }
  auto front_root = pages.get_page(*root, hint);
  if (!front_root) return unexpected(std::move(front_root.error()));
  if (start.kind == Bound::Kind::Unbounded) {
    if (auto r = it.seek_first(std::move(*front_root), it.front_); !r) return unexpected(std::move(r.error()));
    it.include_front_ = true;
  } else {
    auto inc = it.seek_bound(std::move(*front_root), start.key, start.kind == Bound::Kind::Included, true, it.front_);
    if (!inc) return unexpected(std::move(inc.error()));
    it.include_front_ = *inc;
  }
  if (end.kind == Bound::Kind::Unbounded) {
    it.back_open_ = true;
    it.include_back_ = true;
  } else {
    // The front's descent took over the first reference, so the back starts from its own.
    auto back_root = pages.get_page(*root, hint);
    if (!back_root) return unexpected(std::move(back_root.error()));
    auto inc = it.seek_bound(std::move(*back_root), end.key, end.kind == Bound::Kind::Included, false, it.back_);
    if (!inc) return unexpected(std::move(inc.error()));
    it.back_open_ = false;
    it.include_back_ = *inc;
  }
  return it;
}

Result<std::optional<RangeEntry>, StorageError> RangeIter::next_entry() {
  // The common step of a scan: the next entry lies in the front's leaf, and no end bound lies in that
  // leaf. It does what the general path below does in that case, without its checks of the bounds.
  if (!done_ && !include_front_ && !front_.empty()) {
    Frame& f = front_.back();
    if (f.leaf && f.index + 1 < count(f) && (back_open_ || !same_leaf(front_, back_))) {
      ++f.index;
      return entry_at(f);
    }
  }
  if (done_ || front_.empty()) {
    close();
    return std::optional<RangeEntry>();
  }
  // Checked before stepping, since a step could leave the back's leaf and the end would then go
  // unnoticed. For keys 10, 20, 30 and the range 10 to 20 inclusive, the third call finds both
  // indexes at 1 with `include_front_` false, and ends.
  if (!back_open_ && same_leaf(front_, back_)) {
    const std::size_t f = front_.back().index, b = back_.back().index;
    if (f > b || (f == b && !(include_front_ && include_back_))) {
      close();
      return std::optional<RangeEntry>();
    }
  }
  if (!include_front_) {
    if (auto r = step(front_); !r) {
      close();
      return unexpected(std::move(r.error()));
    }
  }
  if (front_.empty()) {
    close();
    return std::optional<RangeEntry>();
  }
  // The step may have brought the front into the back's leaf or onto its entry. The front now
  // stands on an entry not yet handed out, so only `include_back_` decides when the indexes are
  // equal.
  if (!back_open_ && same_leaf(front_, back_)) {
    const std::size_t f = front_.back().index, b = back_.back().index;
    if (f > b || (f == b && !include_back_)) {
      close();
      return std::optional<RangeEntry>();
    }
  }
  // This entry is being handed out, so the next call has to step first.
  include_front_ = false;
  return entry_at(front_.back());
}

Result<std::optional<RangeEntry>, StorageError> RangeIter::entry_at(const Frame& leaf_frame) {
  // A leaf frame's page is at least a header long (`frame_for`), so it has its view.
  const auto ranges = leaf_frame.view ? leaf_frame.view->entry_ranges(leaf_frame.index) : std::nullopt;
  if (!ranges) {
    // Copied before `close`, which destroys the frame that `leaf_frame` refers to.
    const std::string page = leaf_frame.page.page_number().to_string();
    const std::size_t index = leaf_frame.index;
    close();
    return unexpected(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", page, index)));
  }
  return std::optional<RangeEntry>(RangeEntry{leaf_frame.page, *ranges});
}

}  // namespace mosk::tree_store
