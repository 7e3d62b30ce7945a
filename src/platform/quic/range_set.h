#pragma once
// A set of unsigned integers held as disjoint, non-adjacent closed ranges; used for received packet
// numbers. The number of ranges is capped: when an insert would exceed the cap, the lowest range is
// forgotten (a peer that makes us track ever more gaps cannot grow our memory).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace platform::quic {

class RangeSet {
 public:
  explicit RangeSet(std::size_t max_ranges = 256) : max_ranges_(max_ranges) {}

  // Returns false when `v` was already present.
  bool insert(std::uint64_t v);
  bool contains(std::uint64_t v) const;
  // Forgets every value below `v`.
  void remove_below(std::uint64_t v);
  bool empty() const noexcept { return ranges_.empty(); }
  std::size_t range_count() const noexcept { return ranges_.size(); }
  // Kept beside the ranges: asked several times for every packet received.
  std::optional<std::uint64_t> largest() const noexcept {
    if (ranges_.empty()) return std::nullopt;
    return largest_;
  }
  std::optional<std::uint64_t> smallest() const;

  // Ranges as {smallest -> largest}, ascending.
  const std::map<std::uint64_t, std::uint64_t>& ranges() const noexcept { return ranges_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
  std::uint64_t largest_ = 0;  // the top of the highest range, while there is one
  std::size_t max_ranges_;
};

}  // namespace platform::quic
