/*
 * Builds the blob requests of a two-part fetch and turns a byte count and a duration into a whole
 * rate that always fits 64 bits.
 */
#include "core/turbo/stripes.h"

#include <array>
#include <limits>
#include <map>

#include "trellane/child_ranges_seq.h"
#include "trellane/chunk_range_set.h"

namespace core::turbo {

namespace {

corvane_blobs::protocol::GetRequest blob_ranges(const corvane_blobs::format::Hash& hash,
                                                trellane::ChunkRangeSet ranges) {
  const std::map<std::uint64_t, trellane::ChunkRangeSet> children{{0, std::move(ranges)}};
  return corvane_blobs::protocol::GetRequest{hash, trellane::ChildRangesSeq::from_child_map(children)};
}

}  // namespace

corvane_blobs::protocol::GetRequest size_probe_request(const corvane_blobs::format::Hash& hash) {
  return blob_ranges(hash, trellane::ChunkRangeSet::from(std::numeric_limits<std::uint64_t>::max()));
}

Stripes stripe_requests(const corvane_blobs::format::Hash& hash, std::uint64_t size) {
  const std::uint64_t half = size / 2;
  // With size 5000, half is 2500: the first request covers chunks 0 to 2 and the second starts at
  // chunk 2, which holds byte 2500.
  const std::array<std::uint64_t, 2> first{0, half};
  const std::array<std::uint64_t, 1> second{half};
  return Stripes{blob_ranges(hash, trellane::byte_ranges_to_chunk_ranges(first)),
                 blob_ranges(hash, trellane::byte_ranges_to_chunk_ranges(second))};
}

std::uint64_t transfer_rate(std::uint64_t size, double seconds) {
  // The negated test is also true for NaN, so an unusable duration gives 0.
  if (!(seconds > 0)) return 0;
  const double rate = static_cast<double>(size) / seconds;
  if (!(rate >= 0)) return 0;
  // The limit is 2^64 itself, exact as a double; converting such a value to the integer type would
  // be undefined.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace core::turbo
