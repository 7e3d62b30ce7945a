#pragma once
// Ascending iteration over a key range of a tree, handing out each entry as ranges of its leaf page
// without copying. The iterator holds the pages of its front and back positions, so they stay
// readable while it lives, whatever is done to the tree meanwhile; an entry keeps its own page.
// Pages it has not reached yet are read when it gets there: over a committed tree they never change,
// but over a writable tree a change may edit in place, or free, pages written in this transaction,
// so such an iterator is used up before the tree next changes (`DrainIter` removes while it walks).
//
// A leaf entry whose byte ranges cannot be formed is a `Corrupted` error, never skipped: a caller
// that walks a table to find what is referenced must not miss an entry. So is a path deeper than any
// tree this engine writes (a damaged child number pointing back up the tree).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "mosk/tree_store/value_guard.h"

namespace mosk::tree_store {

struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<std::uint8_t> key;

  static Bound included(Bytes k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static Bound excluded(Bytes k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
  static Bound unbounded() { return {}; }
};

struct RangeEntry {
  page_store::PageRef page;
  EntryRanges ranges;
  Bytes key() const { return page.bytes().subspan(ranges.key_start, ranges.key_end - ranges.key_start); }
  Bytes value() const { return page.bytes().subspan(ranges.value_start, ranges.value_end - ranges.value_start); }
  // The key and the value as guards over the entry's page, each keeping the page alive on its own.
  std::pair<ValueGuard, ValueGuard> into_guards() && {
    ValueGuard key_guard(page, ranges.key_start, ranges.key_end - ranges.key_start);
    return {std::move(key_guard), ValueGuard(std::move(page), ranges.value_start, ranges.value_end - ranges.value_start)};
  }
};

class RangeIter {
 public:
  // The entries of the tree below `root` from `start` to `end`. Page reads use `hint`.
  static Result<RangeIter, StorageError> make(page_store::PageManager& pages, std::optional<page_store::PageNumber> root,
                                              const TreeSpec& spec, page_store::PageHint hint, const Bound& start,
                                              const Bound& end);
  // An iterator that yields nothing.
  static RangeIter empty(page_store::PageManager& pages, const TreeSpec& spec) {
    RangeIter it(pages, spec, page_store::PageHint::None);
    it.close();
    return it;
  }
  // The next entry, or none at the end (and on every later call).
  Result<std::optional<RangeEntry>, StorageError> next_entry();

 private:
  struct Frame {
    page_store::PageRef page;
    std::size_t index;  // entry of a leaf; next child to descend into of a branch
    bool leaf;
    std::optional<LeafAccessor> view;  // of a leaf, made once for all its entries
  };
  using Position = std::vector<Frame>;  // root first, the leaf last

  RangeIter(page_store::PageManager& pages, TreeSpec spec, page_store::PageHint hint)
      : pages_(&pages), spec_(spec), hint_(hint) {}
  Result<Frame, StorageError> frame_for(page_store::PageRef page, bool from_end) const;
  Result<void, StorageError> seek_first(page_store::PageRef root, Position& out) const;
  // Positions `out` by `key`; returns the include flag.
  Result<bool, StorageError> seek_bound(page_store::PageRef root, Bytes key, bool inclusive, bool lower,
                                        Position& out) const;
  // Advances to the next leaf entry; an empty position means the end.
  Result<void, StorageError> step(Position& pos) const;
  std::size_t count(const Frame& f) const {
    if (f.view) return f.view->num_pairs();
    const Bytes b = f.page.bytes();
    return b.size() < 4 ? 0 : static_cast<std::size_t>(b[2] | (b[3] << 8));
  }
  // The entry at a leaf frame's index; `Corrupted` (closing the iterator) when its ranges cannot be
  // formed.
  Result<std::optional<RangeEntry>, StorageError> entry_at(const Frame& leaf_frame);
  bool same_leaf(const Position& a, const Position& b) const {
    return !a.empty() && !b.empty() && a.back().leaf && b.back().leaf &&
           a.back().page.page_number() == b.back().page.page_number();
  }
  void close() {
    front_.clear();
    back_.clear();
    done_ = true;
  }

  page_store::PageManager* pages_;
  TreeSpec spec_;
  page_store::PageHint hint_;
  Position front_;
  Position back_;  // empty with `back_open_`: the range runs to the end of the tree
  bool back_open_ = true;
  bool include_front_ = false;
  bool include_back_ = false;
  bool done_ = false;
};

}  // namespace mosk::tree_store
