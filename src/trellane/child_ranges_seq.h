#pragma once
// Per-child chunk ranges of a request that may reach into the children of a hash sequence: child 0 is
// the requested blob, child k >= 1 the blob named by its hash k - 1. Entries (first child index, set)
// with strictly increasing indexes; child k gets the set of the entry with the greatest index <= k,
// nothing before the first entry, so the last entry's set holds for every later child.
//
// Wire form (compact encoding, docs/formats/child-ranges.md): varint entry count; per entry the
// varint difference of its child index from the previous entry's (the first from 0), a varint
// boundary count and the boundaries as varints, the first absolute and each later one the difference
// from the one before.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/codec/reader.h"
#include "platform/codec/writer.h"
#include "trellane/chunk_range_set.h"

namespace trellane {

struct ChildRangesEntry {
  std::uint64_t first_child = 0;
  ChunkRangeSet ranges;
  friend bool operator==(const ChildRangesEntry&, const ChildRangesEntry&) = default;
};

// The wire form: the same entries with deltas instead of absolute values.
struct ChildRangesWireEntry {
  std::uint64_t child_delta = 0;
  std::vector<std::uint64_t> boundary_deltas;
  friend bool operator==(const ChildRangesWireEntry&, const ChildRangesWireEntry&) = default;
};
using ChildRangesSeqWire = std::vector<ChildRangesWireEntry>;

class ChildRangesSeq {
 public:
  ChildRangesSeq() = default;
  // Nullopt unless the child indexes strictly increase.
  static std::optional<ChildRangesSeq> from_entries(std::vector<ChildRangesEntry> entries);

  const std::vector<ChildRangesEntry>& entries() const { return entries_; }

  // Asks for exactly the non-empty sets of `children` (child index -> set) and nothing of any other
  // child: the collapsed entries, closed by an empty entry after the last child.
  static ChildRangesSeq from_child_map(const std::map<std::uint64_t, ChunkRangeSet>& children);
  // Per-child sets in child order from child 0, collapsed: an entry wherever a set differs from the
  // one before it (the empty set before child 0). No closing entry, so the last set holds for every
  // later child. Returns the entries and the number of sets consumed.
  static std::pair<ChildRangesSeq, std::uint64_t> from_dense_ranges(std::span<const ChunkRangeSet> ranges);

  // Exactly two entries: child 0 (any set, empty too) and child 1 with the empty set.
  bool is_root_only() const;

  ChildRangesSeqWire to_wire() &&;
  void encode(platform::codec::Writer& w) const;

  // Reads the wire form, restoring absolute values by running sums. Errors (DecodeError):
  //   UnexpectedEnd  the bytes end early (no count sizes an allocation beyond the bytes present);
  //   VarintOverflow a varint longer than 64 bits;
  //   InvalidValue   a running sum overflows 64 bits, or a child-index delta of 0 after the first
  //                  entry (indexes must strictly increase).
  // Each set is ChunkRangeSet::from_run_lengths of its boundary deltas (an overflowing sum is
  // InvalidValue too).
  static platform::codec::DecodeResult<ChildRangesSeq> decode(platform::codec::Reader& r);

  friend bool operator==(const ChildRangesSeq&, const ChildRangesSeq&) = default;

 private:
  explicit ChildRangesSeq(std::vector<ChildRangesEntry> e) : entries_(std::move(e)) {}
  std::vector<ChildRangesEntry> entries_;
};

// Walks the children a sequence selects, in increasing index, skipping children with empty sets.
// Borrows the sequence, which must outlive it.
class ChildRangesSeqIter {
 public:
  explicit ChildRangesSeqIter(const ChildRangesSeq& seq) : seq_(&seq) {}

  // The next selected child and its set, or nullopt at the end. A sequence whose last entry is
  // non-empty never ends by itself (every later child is selected) except at child 2^64 - 1.
  std::optional<std::pair<std::uint64_t, const ChunkRangeSet*>> next();

 private:
  const ChildRangesSeq* seq_;
  std::size_t pos_ = 0;
  std::uint64_t child_ = 0;
  const ChunkRangeSet* current_ = nullptr;
  bool done_ = false;
};

}  // namespace trellane
