/*
 * Keeps the region tracker and the per-region buddy allocators working as a pair. The tracker
 * suggests a region for an order and that region's allocator decides; a suggestion that fails is
 * corrected during allocation, so the tracker may claim too much space for a while. Loading saved
 * state checks each record against the file layout before the common resize step trims what is
 * left over.
 */
#include "mosk/tree_store/page_store/allocators.h"

#include "platform/error/assert.h"

namespace mosk::tree_store::page_store {

Allocators::Allocators(const DatabaseLayout& layout) : region_tracker(layout.num_regions()) {
  const std::uint32_t max_pages = layout.full_region_layout().num_pages();
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    region_allocators.emplace_back(layout.region_layout(i).num_pages(), max_pages);
    region_tracker.mark_free(region_allocators.back().max_order(), i);
  }
}

Result<Allocators, StorageError> Allocators::from_saved(const DatabaseLayout& layout,
                                                        std::span<const std::span<const std::uint8_t>> regions,
                                                        std::span<const std::uint8_t> tracker_bytes) {
  const std::uint32_t n = layout.num_regions();
  if (regions.size() != n && regions.size() != n + 1) {
    return unexpected(StorageError::corrupted("Allocator state: region count does not match the file"));
  }
  auto tracker = RegionTracker::from_bytes(tracker_bytes);
  if (!tracker) return unexpected(std::move(tracker.error()));
  if (tracker->len() < regions.size()) {
    return unexpected(StorageError::corrupted("Allocator state: region tracker shorter than the file"));
  }
  // Built only to learn the maximum order that a region of full size has.
  const BuddyAllocator reference(1, layout.full_region_layout().num_pages());
  std::vector<BuddyAllocator> allocators;
  for (std::uint32_t i = 0; i < regions.size(); ++i) {
    auto a = BuddyAllocator::from_bytes(regions[i]);
    if (!a) return unexpected(std::move(a.error()));
    // The state is saved before the commit trims the file's free end: the last region may have been
    // longer and one more region may have existed, as long as every page cut off is free.
    bool fits = a->max_order() == reference.max_order();
    // With a layout of 3 regions and 4 saved records, regions 0 and 1 must match exactly, region 2
    // may be longer if its extra tail is free, and region 3 must be wholly free.
    if (fits && i + 1 < n) {
      fits = a->len() == layout.region_layout(i).num_pages();
    } else if (fits && i + 1 == n) {
      const std::uint32_t want = layout.region_layout(i).num_pages();
      // The length test comes first, so the unsigned subtraction cannot wrap. A saved length of
      // 120 against 100 wanted needs at least 20 free pages at the end.
      fits = a->len() >= want && a->trailing_free_pages() >= a->len() - want;
    } else if (fits) {
      fits = a->trailing_free_pages() == a->len();
    }
    if (!fits) return unexpected(StorageError::corrupted("Allocator state: region allocator does not match the file"));
    // Overlapping free blocks could hand the same page out twice.
    if (!a->free_blocks_are_disjoint()) {
      return unexpected(StorageError::corrupted("Allocator state: a region allocator has overlapping free blocks"));
    }
    allocators.push_back(std::move(*a));
  }
  Allocators loaded(std::move(*tracker), std::move(allocators));
  // Drops the extra region and the longer tail, which the loop above has shown to be free.
  loaded.resize_to(layout);
  return loaded;
}

// Grows or shrinks in one direction, decided by the region count and, when that is equal, by the
// length of the last region. The layout must have at least one region.
void Allocators::resize_to(const DatabaseLayout& layout) {
  const std::uint32_t n = layout.num_regions();
  const auto a = static_cast<std::uint32_t>(region_allocators.size());
  bool grow;
  if (n != a) {
    grow = n > a;
  } else {
    const std::uint32_t last = layout.region_layout(n - 1).num_pages();
    if (last == region_allocators.back().len()) return;
    grow = last > region_allocators.back().len();
  }
  const std::uint32_t max_pages = layout.full_region_layout().num_pages();
  if (grow) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t pages = layout.region_layout(i).num_pages();
      if (i < a) {
        BuddyAllocator& alloc = region_allocators[i];
        KESTRUNE_ASSERT(pages >= alloc.len(), "a growing layout shrinks no region");
        if (pages != alloc.len()) {
          // The old last region may have been partial and become longer when regions are added
          // behind it.
          alloc.resize(pages);
          if (auto k = alloc.highest_free_order()) region_tracker.mark_free(*k, i);
        }
      } else {
        BuddyAllocator alloc(pages, max_pages);
        // The tracker can already be longer than the allocator list, as shrinking leaves its
        // length alone.
        if (i >= region_tracker.len()) region_tracker.resize(i + 1);
        if (auto k = alloc.highest_free_order()) region_tracker.mark_free(*k, i);
        region_allocators.push_back(std::move(alloc));
      }
    }
  } else {
    // Dropped regions are marked full from order 0, so that the tracker stops offering them.
    for (std::uint32_t i = n; i < a; ++i) region_tracker.mark_full(0, i);
    region_allocators.erase(region_allocators.begin() + n, region_allocators.end());
    const std::uint32_t last = layout.region_layout(n - 1).num_pages();
    // The tracker is not updated for the shortened region; try_allocate() corrects a claim that no
    // longer holds.
    if (region_allocators.back().len() > last) region_allocators.back().resize(last);
  }
}

std::optional<PageNumber> Allocators::try_allocate(std::uint8_t order) {
  while (auto r = region_tracker.find_free(order)) {
    // The tracker may cover more regions than exist, so its answer is checked before it is used as
    // an index.
    if (*r < region_allocators.size()) {
      if (auto index = region_allocators[*r].alloc(order)) return PageNumber{*r, *index, order};
    }
    // Withdrawing the failed suggestion is what lets the loop move on to another region and end.
    region_tracker.mark_full(order, *r);
  }
  return std::nullopt;
}

void Allocators::free(const PageNumber& page) {
  KESTRUNE_ASSERT(page.region < region_allocators.size(), "a freed page lies inside the layout");
  region_allocators[page.region].free(page.page_index, page.page_order);
  // Without this mark a region earlier found full for this order would not be offered again.
  region_tracker.mark_free(page.page_order, page.region);
}

}  // namespace mosk::tree_store::page_store
