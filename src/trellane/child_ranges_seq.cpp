#include "trellane/child_ranges_seq.h"

namespace trellane {

using platform::codec::DecodeError;
using platform::codec::DecodeResult;
using platform::error::unexpected;

std::optional<ChildRangesSeq> ChildRangesSeq::from_entries(std::vector<ChildRangesEntry> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].first_child <= entries[i - 1].first_child) return std::nullopt;
  }
  return ChildRangesSeq(std::move(entries));
}

bool ChildRangesSeq::is_root_only() const {
  return entries_.size() == 2 && entries_[0].first_child == 0 && entries_[1].first_child == 1 &&
         entries_[1].ranges.is_empty();
}

ChildRangesSeqWire ChildRangesSeq::to_wire() && {
  ChildRangesSeqWire out;
  out.reserve(entries_.size());
  std::uint64_t prev_child = 0;
  for (auto& e : entries_) {
    ChildRangesWireEntry w;
    w.child_delta = e.first_child - prev_child;
    prev_child = e.first_child;
    auto b = e.ranges.boundaries();
    w.boundary_deltas.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) w.boundary_deltas.push_back(i == 0 ? b[0] : b[i] - b[i - 1]);
    out.push_back(std::move(w));
  }
  return out;
}

void ChildRangesSeq::encode(platform::codec::Writer& w) const {
  auto wire = ChildRangesSeq(*this).to_wire();
  w.varint(wire.size());
  for (const auto& e : wire) {
    w.varint(e.child_delta);
    w.varint(e.boundary_deltas.size());
    for (auto d : e.boundary_deltas) w.varint(d);
  }
}

DecodeResult<ChildRangesSeq> ChildRangesSeq::decode(platform::codec::Reader& r) {
  // Every entry takes at least two bytes (delta and boundary count), every boundary at least one.
  auto count = r.count(2);
  if (!count) return unexpected(std::move(count.error()));
  std::vector<ChildRangesEntry> entries;
  entries.reserve(static_cast<std::size_t>(*count));
  std::uint64_t child = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto delta = r.varint_u64();
    if (!delta) return unexpected(std::move(delta.error()));
    if (i > 0 && *delta == 0) return unexpected(DecodeError::invalid_value("child index delta of 0"));
    if (__builtin_add_overflow(child, *delta, &child)) {
      return unexpected(DecodeError::invalid_value("child index overflows 64 bits"));
    }
    auto n = r.count(1);
    if (!n) return unexpected(std::move(n.error()));
    // The count was checked against the bytes left, so it bounds this allocation.
    std::vector<std::uint64_t> runs;
    runs.reserve(static_cast<std::size_t>(*n));
    for (std::uint64_t k = 0; k < *n; ++k) {
      auto d = r.varint_u64();
      if (!d) return unexpected(std::move(d.error()));
      runs.push_back(*d);
    }
    auto set = ChunkRangeSet::from_run_lengths(runs);
    if (!set) return unexpected(std::move(set.error()));
    entries.push_back({child, std::move(*set)});
  }
  return ChildRangesSeq(std::move(entries));
}

namespace {

// Appends entries for children in increasing index: an entry goes in only where a child's set
// differs from the set in force (the empty set before the first entry).
class EntryCollapser {
 public:
  void child(std::uint64_t index, const ChunkRangeSet& ranges) {
    const ChunkRangeSet& in_force = entries_.empty() ? empty_ : entries_.back().ranges;
    if (!(ranges == in_force)) entries_.push_back({index, ranges});
  }
  bool last_is_empty() const { return entries_.empty() || entries_.back().ranges.is_empty(); }
  std::vector<ChildRangesEntry> take() && { return std::move(entries_); }

 private:
  ChunkRangeSet empty_;
  std::vector<ChildRangesEntry> entries_;
};

}  // namespace

std::pair<ChildRangesSeq, std::uint64_t> ChildRangesSeq::from_dense_ranges(std::span<const ChunkRangeSet> ranges) {
  EntryCollapser c;
  for (std::size_t i = 0; i < ranges.size(); ++i) c.child(i, ranges[i]);
  return {ChildRangesSeq(std::move(c).take()), ranges.size()};
}

ChildRangesSeq ChildRangesSeq::from_child_map(const std::map<std::uint64_t, ChunkRangeSet>& children) {
  // The same entries as collapsing the dense list 0..last, without building it: a gap between two
  // children holds empty sets, which only matter right after a non-empty one.
  EntryCollapser c;
  const ChunkRangeSet empty;
  std::optional<std::uint64_t> last;
  for (const auto& [index, ranges] : children) {
    if (ranges.is_empty()) continue;
    if (last && *last + 1 < index) c.child(*last + 1, empty);
    c.child(index, ranges);
    last = index;
  }
  // Nothing after the last child; no child follows 2^64 - 1, so it needs no closing entry.
  if (!c.last_is_empty() && *last != UINT64_MAX) c.child(*last + 1, empty);
  return ChildRangesSeq(std::move(c).take());
}

std::optional<std::pair<std::uint64_t, const ChunkRangeSet*>> ChildRangesSeqIter::next() {
  const auto& e = seq_->entries();
  while (!done_) {
    while (pos_ < e.size() && e[pos_].first_child <= child_) {
      current_ = &e[pos_].ranges;
      ++pos_;
    }
    if (child_ == UINT64_MAX) break;
    const bool selected = current_ != nullptr && !current_->is_empty();
    if (selected) return std::pair{child_++, current_};
    if (pos_ == e.size()) break;
    // Children up to the next entry share the current, empty set: skip them at once instead of one
    // by one (a peer may put the next entry 2^63 children away).
    child_ = e[pos_].first_child;
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace trellane
