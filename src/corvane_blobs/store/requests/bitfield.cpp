/*
 * Keeps a blob's size and present chunks in a form where equal knowledge compares equal, and
 * merges new knowledge into it. All of it works on the sorted boundary list of a range set, where
 * starts and ends alternate. The constructor brings the ranges into normal form, and update
 * compares the status before and after a merge to tell what changed.
 */
#include "corvane_blobs/store/requests/bitfield.h"

#include <algorithm>
#include <vector>

namespace corvane_blobs::api::blobs {

namespace {
// An odd count means the last range has a start but no end: [0, 16] is chunks 0 to 15, [5] is
// everything from 5 on.
bool is_open(const ChunkRangeSet& r) { return r.boundaries().size() % 2 == 1; }
}  // namespace

bool contains_range(const ChunkRangeSet& ranges, std::uint64_t start, std::uint64_t end) noexcept {
  if (start >= end) return true;
  const auto b = ranges.boundaries();
  // Counts the boundaries at or below start; an odd count means start lies inside a range. With
  // [0, 16], start 3 gives 1 and the range reaches to 16, while start 16 gives 2 and is outside.
  const auto idx = std::upper_bound(b.begin(), b.end(), start) - b.begin();
  if (idx % 2 == 0) return false;  // start is not inside a range
  return static_cast<std::size_t>(idx) == b.size() || b[static_cast<std::size_t>(idx)] >= end;
}

Bitfield::Bitfield(ChunkRangeSet ranges, std::uint64_t size) : size_(size), ranges_(std::move(ranges)) {
  if (size_ == 0) return;
  const std::uint64_t chunks = chunk_count(size_);
  if (contains_range(ranges_, 0, chunks)) {
    ranges_ = ChunkRangeSet::all();
    return;
  }
  const std::uint64_t last = chunks - 1;
  // For 100000 bytes there are 98 chunks and the last is 97, so [90, 98] becomes [90].
  if (!ranges_.contains(last) || is_open(ranges_)) return;
  // The range holding the last chunk loses its end boundary; ranges after it (past the blob) go too.
  const auto b = ranges_.boundaries();
  auto it = std::upper_bound(b.begin(), b.end(), last);  // the end boundary of the holding range
  ranges_ = *ChunkRangeSet::from_boundaries(std::vector<std::uint64_t>(b.begin(), it));
}

bool Bitfield::is_complete() const noexcept {
  if (size_ == 0) return ranges_.is_all();
  return contains_range(ranges_, 0, chunk_count(size_));
}

bool Bitfield::is_validated() const noexcept {
  if (size_ == 0) return ranges_.is_all();
  // Size 0 has returned above, so the count is at least 1 and the subtraction cannot wrap.
  return ranges_.contains(chunk_count(size_) - 1);
}

BitfieldStatus Bitfield::status() const noexcept {
  BitfieldStatus s;
  s.complete = is_complete();
  if (is_validated()) s.validated_size = size_;
  return s;
}

BitfieldChange Bitfield::update(const Bitfield& received) {
  const BitfieldStatus before = status();
  // Open-ended sets all map to the same pair, so two of them tie whatever their starts.
  const auto reach = [](const ChunkRangeSet& r) -> std::pair<bool, std::uint64_t> {
    if (is_open(r)) return {true, 0};
    return {false, r.is_empty() ? 0 : r.boundaries().back()};
  };
  const auto mine = reach(ranges_);
  const auto theirs = reach(received.ranges_);
  std::uint64_t size = size_;
  // With [0, 16] here and [16, 32] received, 32 is further than 16 and the received size wins,
  // even if it is smaller.
  if (mine == theirs) {
    size = std::max(size_, received.size_);
  } else if (theirs.first || (!mine.first && theirs.second > mine.second)) {
    size = received.size_;
  }
  ChunkRangeSet ranges = ranges_;
  ranges.add(received.ranges_);
  // Compared before anything is assigned, so a batch that adds nothing leaves this value
  // untouched.
  if (size == size_ && ranges == ranges_) return {BitfieldChange::Kind::Unchanged, before, before};
  size_ = size;
  ranges_ = std::move(ranges);
  const BitfieldStatus after = status();
  if (after == before) return {BitfieldChange::Kind::SameStatus, before, after};
  return {BitfieldChange::Kind::StatusChanged, before, after};
}

std::string Bitfield::to_string() const {
  return "Bitfield { size: " + std::to_string(size_) + ", ranges: " + ranges_.debug() + " }";
}

}  // namespace corvane_blobs::api::blobs
