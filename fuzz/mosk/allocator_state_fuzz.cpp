// Saved allocator records as read from a file: decoding never reads out of bounds, and whatever
// decodes can be searched, allocated from and serialised without tripping an assertion.
#include <cstdint>
#include <span>

#include "mosk/tree_store/page_store/buddy_allocator.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "mosk/tree_store/page_store/region_tracker.h"

using namespace mosk::tree_store::page_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto a = BuddyAllocator::from_bytes(bytes)) {
    for (int i = 0; i < 64 && a->alloc(static_cast<std::uint8_t>(i % 3)); ++i) {
    }
    (void)a->trailing_free_pages();
    (void)a->highest_free_order();
    (void)a->to_bytes();
  }
  if (auto t = RegionTracker::from_bytes(bytes)) {
    for (std::uint8_t k = 0; k <= kMaxOrder; ++k) {
      if (auto r = t->find_free(k)) t->mark_full(k, *r);
    }
    (void)t->to_bytes();
  }
  return 0;
}
