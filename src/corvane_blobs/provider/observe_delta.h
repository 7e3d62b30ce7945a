#pragma once
// What an observe request sends, computed without I/O: the blob's first state whole, then for each
// later state of the store the difference from the last state sent.
//
// The difference of A (last sent) and B (new): the chunk ranges in exactly one of them (while chunks
// are only added, the chunks that became present), and a size chosen by the shapes of the two sets
// (open = odd boundary count; the last boundary of an empty set counts as 0):
//   A closed, B open               B's size
//   A open, B open                 the larger size
//   A open, B closed               A's size
//   both closed, A ends below B    B's size
//   both closed, A ends above B    A's size
//   both closed, same end          the larger size
// A difference with no ranges and size 0 is not sent, and A stays the last state sent; any other is
// sent, also one with no ranges (a known size goes out again).
//
// On the stream an update is an unsigned LEB128 length n, then n bytes: the size, the boundary count
// and every boundary as absolute chunk numbers in increasing order, each a LEB128 varint.

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane_blobs/store/requests/bitfield.h"
#include "trellane/chunk_range_set.h"

namespace corvane_blobs::provider {

// One update as written: the ranges as they are (not normalised against the size) and a size.
struct ObserveUpdate {
  trellane::ChunkRangeSet ranges;
  std::uint64_t size = 0;

  static ObserveUpdate of(const api::blobs::Bitfield& state) { return {state.ranges(), state.size()}; }
  bool is_empty() const noexcept { return ranges.is_empty() && size == 0; }

  friend bool operator==(const ObserveUpdate&, const ObserveUpdate&) = default;
};

// The update that takes a requester holding `sent` to `now`.
ObserveUpdate observe_delta(const ObserveUpdate& sent, const ObserveUpdate& now);

// The update's bytes, length prefix included.
std::vector<std::uint8_t> observe_update_bytes(const ObserveUpdate& update);

// The last state sent on one observe stream.
class ObserveDeltas {
 public:
  // What to send for the store's next state: the first state whole, later ones as their difference
  // from the last state sent; nullopt when there is nothing to send (the last state sent stays).
  std::optional<ObserveUpdate> next(const ObserveUpdate& now);

 private:
  std::optional<ObserveUpdate> sent_;
};

}  // namespace corvane_blobs::provider
