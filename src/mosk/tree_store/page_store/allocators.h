#pragma once
// All free-space state of a file: the region tracker and one buddy allocator per region.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/page_store/buddy_allocator.h"
#include "mosk/tree_store/page_store/layout.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "mosk/tree_store/page_store/region_tracker.h"

namespace mosk::tree_store::page_store {

struct Allocators {
  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;

  // Fresh allocators: every page of every region free.
  explicit Allocators(const DatabaseLayout& layout);
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> allocators)
      : region_tracker(std::move(tracker)), region_allocators(std::move(allocators)) {}

  // Rebuilds allocators from saved records (one per region, in region order, and the tracker) and fits
  // them to `layout`. The records may describe the layout before a commit trimmed free pages off the
  // end (one region more, a longer last region); anything else that does not fit (a region length or
  // order that disagrees, pages cut off that are not free, free blocks that overlap) is `Corrupted`,
  // so the caller can fall back to a repair. The bitmaps' summary levels are rebuilt from their leaves.
  static Result<Allocators, StorageError> from_saved(const DatabaseLayout& layout,
                                                     std::span<const std::span<const std::uint8_t>> regions,
                                                     std::span<const std::uint8_t> tracker);

  void resize_to(const DatabaseLayout& new_layout);
  // A block of `order` in the lowest region that can serve it, or none.
  std::optional<PageNumber> try_allocate(std::uint8_t order);
  // Returns a block to its region and marks the region free up to its order.
  void free(const PageNumber& page);

  friend bool operator==(const Allocators&, const Allocators&) = default;
};

}  // namespace mosk::tree_store::page_store
