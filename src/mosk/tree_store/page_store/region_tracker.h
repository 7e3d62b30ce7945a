#pragma once
// Which regions may still have a free block of each order: one bitmap per order 0..20, bit r clear
// meaning "region r may serve this order". A hint in both directions; allocation checks it and marks a
// region full once a request fails there. Serialised form in docs/formats/mosk.md.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/page_store/bitmap.h"

namespace mosk::tree_store::page_store {

class RegionTracker {
 public:
  // max(regions, 1000) regions per order, all marked full.
  explicit RegionTracker(std::uint32_t regions);

  void mark_free(std::uint8_t order, std::uint32_t region);
  void mark_full(std::uint8_t order, std::uint32_t region);
  std::optional<std::uint32_t> find_free(std::uint8_t order) const;
  void resize(std::uint32_t regions);
  std::uint32_t len() const noexcept { return order_trackers_.front().len(); }

  std::size_t serialized_len() const;
  std::vector<std::uint8_t> to_bytes() const;
  // Damaged records are `Corrupted`; the order count must be 21.
  static Result<RegionTracker, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  RegionTracker() = default;
  std::vector<PageBitmap> order_trackers_;
};

}  // namespace mosk::tree_store::page_store
