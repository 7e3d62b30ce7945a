#pragma once
// Sets of chunk ranges as strictly increasing boundary lists b0 < b1 < ...: the pairs [b0, b1),
// [b2, b3), ... are selected, and an odd count leaves the last range [b(n-1), infinity) open to the end
// of any blob. The empty set has no boundary, the full set is the single boundary 0. Adjacent ranges
// are always merged, so each set has exactly one list.
//
// Tree walks look at sets through RangesView, a view of a boundary list (a whole set, a part of one
// after split_ranges / truncate_ranges, or the shared full set); a view borrows the list it points into.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codec/reader.h"
#include "trellane/chunk_num.h"

namespace trellane {

using RangesView = std::span<const std::uint64_t>;

// The full set's boundary list, shared by every view of "everything".
RangesView full_ranges();
inline bool is_full(RangesView r) { return r.size() == 1 && r[0] == 0; }
inline bool is_empty(RangesView r) { return r.empty(); }

// A boundary list that holds up to two boundaries in place and only longer lists on the heap.
class BoundaryList {
 public:
  BoundaryList() = default;
  explicit BoundaryList(std::span<const std::uint64_t> v) { assign(v); }
  void assign(std::span<const std::uint64_t> v) {
    on_heap_ = v.size() > 2;
    if (on_heap_) {
      heap_.assign(v.begin(), v.end());
    } else {
      heap_ = {};
      for (std::size_t i = 0; i < v.size(); ++i) inline_[i] = v[i];
    }
    size_ = v.size();
  }
  std::span<const std::uint64_t> view() const {
    return on_heap_ ? std::span<const std::uint64_t>(heap_) : std::span<const std::uint64_t>(inline_, size_);
  }
  // Moves the last boundary to `v`. Precondition: not empty, and the list stays increasing.
  void set_back(std::uint64_t v) {
    if (on_heap_) {
      heap_.back() = v;
    } else {
      inline_[size_ - 1] = v;
    }
  }
  // Appends `a` < `b` after the last boundary. Precondition: the list stays increasing.
  void push_pair(std::uint64_t a, std::uint64_t b) {
    if (size_ == 0) {
      inline_[0] = a;
      inline_[1] = b;
    } else {
      if (!on_heap_) heap_.assign(inline_, inline_ + size_);
      on_heap_ = true;
      heap_.push_back(a);
      heap_.push_back(b);
    }
    size_ += 2;
  }
  friend bool operator==(const BoundaryList& a, const BoundaryList& b) {
    auto x = a.view(), y = b.view();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::uint64_t inline_[2] = {0, 0};
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
  bool on_heap_ = false;
};

class ChunkRangeSet {
 public:
  // The empty set.
  ChunkRangeSet() = default;
  static ChunkRangeSet all() { return ChunkRangeSet(std::vector<std::uint64_t>{0}); }
  // [start, end); empty when end <= start.
  static ChunkRangeSet range(std::uint64_t start, std::uint64_t end);
  // [start, infinity).
  static ChunkRangeSet from(std::uint64_t start) { return ChunkRangeSet(std::vector<std::uint64_t>{start}); }
  // A set from a boundary list; nullopt unless the list is strictly increasing.
  static std::optional<ChunkRangeSet> from_boundaries(std::vector<std::uint64_t> boundaries);
  // A set from a view's boundaries (a view is always strictly increasing).
  static ChunkRangeSet from_view(RangesView view) { return ChunkRangeSet({view.begin(), view.end()}); }

  // Views borrow the set: they dangle once it is changed, moved or destroyed.
  std::span<const std::uint64_t> boundaries() const { return b_.view(); }
  RangesView view() const { return b_.view(); }
  bool is_empty() const { return b_.view().empty(); }
  bool is_all() const { return is_full(b_.view()); }
  bool contains(std::uint64_t chunk) const;

  // This set united with [start, end) (end absent: open to the end); nothing for end <= start.
  void add(std::uint64_t start, std::optional<std::uint64_t> end);
  void add(const ChunkRangeSet& other);

  // Set algebra chunk by chunk, an open last range standing for every chunk from its start on; each
  // runs in one pass over both boundary lists.
  //   union_with: the chunks of either set (touching or overlapping ranges join);
  //   difference: the chunks of this set not in `other` (open minus bounded stays open);
  //   is_subset_of: every chunk of this set is in `other` (an open set only of a set open from no
  //                 later start).
  ChunkRangeSet union_with(const ChunkRangeSet& other) const;
  ChunkRangeSet difference(const ChunkRangeSet& other) const;
  bool is_subset_of(const ChunkRangeSet& other) const;

  // The set from runs of chunks that alternate absent, present, absent, ... starting with an absent
  // run: each present run of length r > 0 at position s adds [s, s + r); an odd count of runs opens
  // [sum of all runs, infinity). This is the wire form of a set (first boundary, then differences).
  // Fails (InvalidValue) when the running sum overflows 64 bits; the runs usually come from a peer.
  static platform::codec::DecodeResult<ChunkRangeSet> from_run_lengths(std::span<const std::uint64_t> runs);

  // "{[0, 8), [16, ..)}"-style text for test messages.
  std::string debug() const;

  friend bool operator==(const ChunkRangeSet&, const ChunkRangeSet&) = default;

 private:
  explicit ChunkRangeSet(const std::vector<std::uint64_t>& b) : b_(b) {}
  BoundaryList b_;
};

// The smallest chunk set covering every byte of a byte-range set given in the same boundary form
// (pairs [start, end), an odd last boundary open): each start rounds down to its chunk, each end up to
// the next chunk boundary; a byte range that covers no byte adds nothing.
ChunkRangeSet byte_ranges_to_chunk_ranges(std::span<const std::uint64_t> byte_boundaries);

struct SplitRanges {
  RangesView left;
  RangesView right;
};

// Cuts the ranges reaching a node that covers chunks [start, ...) with its middle at chunk `mid` into
// the parts for its two halves. Both parts are views into `ranges` (or the full set) and are only
// meaningful inside their half: a left part may run past mid, a right part may start below it.
SplitRanges split_ranges(RangesView ranges, std::uint64_t start, std::uint64_t mid);

// The ranges cut to a blob of `size` bytes: a prefix of the list, in which a range that reaches the
// blob's last chunk becomes open-ended, so both ends of a transfer walk the same list.
RangesView truncate_ranges(RangesView ranges, std::uint64_t size);

}  // namespace trellane
