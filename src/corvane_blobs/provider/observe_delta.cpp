/*
 * Works out what changed between two observed blob states and encodes a state or change as bytes.
 * ObserveDeltas::next returns the first state whole and keeps a copy; for later states it calls
 * observe_delta against that copy and replaces it only when the result is not empty.
 */
#include "corvane_blobs/provider/observe_delta.h"

#include <algorithm>

#include "platform/codec/writer.h"

namespace corvane_blobs::provider {

namespace {
// Boundaries alternate between the start and end of a range, so an odd count leaves the last range
// without an end: {0, 4, 8} holds chunks 0 to 3 and everything from 8 on.
bool is_open(const trellane::ChunkRangeSet& r) { return r.boundaries().size() % 2 == 1; }
std::uint64_t last_boundary(const trellane::ChunkRangeSet& r) { return r.is_empty() ? 0 : r.boundaries().back(); }
}  // namespace

ObserveUpdate observe_delta(const ObserveUpdate& sent, const ObserveUpdate& now) {
  // Symmetric difference on the boundary lists: merge, dropping every value both hold.
  auto a = sent.ranges.boundaries();
  auto b = now.ranges.boundaries();
  std::vector<std::uint64_t> merged;
  merged.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  // Both lists must be sorted for this merge. For example, sent {0, 4} and now {0, 8} drop the
  // shared 0 and leave {4, 8}, which is chunks 4 to 7.
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      merged.push_back(a[i++]);
    } else if (i == a.size() || b[j] < a[i]) {
      merged.push_back(b[j++]);
    } else {
      ++i;
      ++j;
    }
  }
  std::uint64_t size = 0;
  const bool a_open = is_open(sent.ranges), b_open = is_open(now.ranges);
  const std::uint64_t larger = std::max(sent.size, now.size);
  if (!a_open && b_open) {
    size = now.size;
  } else if (a_open && b_open) {
    size = larger;
  } else if (a_open) {
    size = sent.size;
  } else {
    const std::uint64_t ea = last_boundary(sent.ranges), eb = last_boundary(now.ranges);
    size = ea < eb ? now.size : (ea > eb ? sent.size : larger);
  }
  // Strictly increasing: both inputs are, and equal values were dropped.
  return {*trellane::ChunkRangeSet::from_boundaries(std::move(merged)), size};
}

std::vector<std::uint8_t> observe_update_bytes(const ObserveUpdate& update) {
  platform::codec::Writer body;
  body.varint(update.size);
  const auto boundaries = update.ranges.boundaries();
  body.varint(boundaries.size());
  for (std::uint64_t v : boundaries) body.varint(v);
  // The length prefix precedes the body but is known only once the body is encoded, hence a second
  // writer.
  platform::codec::Writer out;
  out.byte_string(body.buffer());
  return std::move(out).take();
}

std::optional<ObserveUpdate> ObserveDeltas::next(const ObserveUpdate& now) {
  if (!sent_) {
    sent_ = now;
    return now;
  }
  ObserveUpdate delta = observe_delta(*sent_, now);
  if (delta.is_empty()) return std::nullopt;
  sent_ = now;
  return delta;
}

}  // namespace corvane_blobs::provider
