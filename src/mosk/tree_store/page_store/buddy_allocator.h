#pragma once
// The free-space allocator of one region: blocks of 2^k pages (order k), handed out lowest address
// first and merged with their buddies when freed. One `PageBitmap` per order; a clear bit i at order k
// means the block of pages [i * 2^k, (i + 1) * 2^k) is free. Serialised form in docs/formats/mosk.md.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/page_store/bitmap.h"

namespace mosk::tree_store::page_store {

class BuddyAllocator {
 public:
  // `num_pages` free pages; `max_region_pages` (> 0) is a full region's page count.
  BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_region_pages);

  std::uint32_t len() const noexcept { return len_; }
  std::uint8_t max_order() const noexcept { return max_order_; }

  // Index (in blocks of that order) of a newly allocated block, or none.
  std::optional<std::uint32_t> alloc(std::uint8_t order);
  // Returns a block, merging it with free buddies. The block must be allocated.
  void free(std::uint32_t index, std::uint8_t order);
  // Marks one particular block allocated; it must be free, alone or inside a larger free block.
  void record_alloc(std::uint32_t index, std::uint8_t order);
  // The lowest page in [start, end) that lies in a free block of any order, or none.
  std::optional<std::uint32_t> next_free_page(std::uint32_t start, std::uint32_t end) const;
  // Grows (new pages free) or shrinks (the removed pages must be free).
  void resize(std::uint32_t new_len);
  std::optional<std::uint8_t> highest_free_order() const;
  // Whether page `page` lies inside a free block of `order` (for the commit-time shrink).
  bool is_free_block(std::uint32_t page, std::uint8_t order) const;
  // Number of free pages at the end of the region.
  std::uint32_t trailing_free_pages() const;
  // Whether every page lies in at most one free block: no free block of one order lies inside a free
  // block of a higher order. Always true of an allocator built and changed here; a loaded record that
  // breaks it would hand out pages twice.
  bool free_blocks_are_disjoint() const;

  std::size_t serialized_len() const;
  std::vector<std::uint8_t> to_bytes() const;
  // Damaged records are `Corrupted` (never read out of bounds): orders beyond 20, bitmaps whose
  // lengths do not follow the allocator's length, offsets out of order.
  static Result<BuddyAllocator, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  BuddyAllocator() = default;
  void free_inner(std::uint32_t index, std::uint8_t order);
  bool page_is_free_at(std::uint32_t page, std::uint8_t order) const;

  std::vector<PageBitmap> free_pages_;
  std::uint32_t len_ = 0;
  std::uint8_t max_order_ = 0;
};

}  // namespace mosk::tree_store::page_store
