/*
 * Tracks the free pages of a region in one bitmap per block size, with a free block marked only at
 * the order it currently has. Allocation climbs to a larger block when its own order has none and
 * splits it on the way back, while freeing climbs as long as the buddy is free too. Resizing is
 * built from the same two moves: new pages are freed in aligned blocks, and removed pages are
 * recorded as allocated before the bitmaps shrink. Queries about a page must look through the
 * orders, since its free block may have any size. Loading checks the shape of a record, while
 * overlap between orders is tested by a separate call.
 */
#include "mosk/tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>
#include <string>

#include "mosk/little_endian.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "platform/error/assert.h"

namespace mosk::tree_store::page_store {

using detail::load_le;
using detail::store_le;

namespace {
// The largest order whose blocks can start at this page, so 12 gives 2. Zero is aligned to every
// order and gives 32, which lies above any order used here and ends the loops that call this.
std::uint8_t natural_order(std::uint32_t cursor) {
  return cursor == 0 ? 32 : static_cast<std::uint8_t>(std::countr_zero(cursor));
}

// Each of the low 32 bits of `x` twice: bit b becomes bits 2b and 2b + 1.
std::uint64_t doubled_bits(std::uint32_t half) {
  std::uint64_t x = half;
  // Each step halves the groups and moves them apart until bit b stands at 2b. The input 0b101
  // becomes 0b10001, and the return line fills the gaps to 0b110011.
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
  x = (x | (x << 2)) & 0x3333333333333333ULL;
  x = (x | (x << 1)) & 0x5555555555555555ULL;
  return x | (x << 1);
}
}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_region_pages) : len_(num_pages) {
  KESTRUNE_ASSERT(max_region_pages > 0, "a region holds at least one page");
  // The base-2 logarithm rounded down: 1000 pages give 9. A zero would make this negative, hence
  // the assertion.
  const auto log2 = static_cast<std::uint8_t>(31 - std::countl_zero(max_region_pages));
  max_order_ = log2 < kMaxOrder ? log2 : kMaxOrder;
  // Shifting drops an incomplete block at the end, so such pages are tracked only at lower orders.
  // All bits start out allocated.
  for (std::uint8_t k = 0; k <= max_order_; ++k) free_pages_.emplace_back(num_pages >> k, max_region_pages >> k);
  std::uint32_t cursor = 0;
  // Carves the region into the largest blocks that fit. For 13 pages and a top order of 3 it frees
  // block 0 of order 3, block 2 of order 2 (pages 8 to 11) and page 12.
  for (int k = max_order_; k >= 0; --k) {
    while (static_cast<std::uint64_t>(cursor) + (1ULL << k) <= num_pages) {
      free_pages_[k].clear(cursor >> k);
      cursor += 1U << k;
    }
  }
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto i = free_pages_[order].find_first_unset()) {
    free_pages_[order].set(*i);
    return *i;
  }
  // Takes a block of twice the size, keeps its lower half and frees the upper. If only pages 0 to
  // 3 are free as one block, a request for one page returns page 0 and leaves page 1 and the pair
  // 2 to 3 free. The recursion ends above the top order with no result.
  auto parent = alloc(order + 1);
  if (!parent) return std::nullopt;
  free_pages_[order].clear(*parent * 2 + 1);
  return *parent * 2;
}

void BuddyAllocator::free(std::uint32_t index, std::uint8_t order) {
  KESTRUNE_ASSERT(order <= max_order_, "a freed block's order is within the allocator's orders");
  KESTRUNE_ASSERT(free_pages_[order].get(index), "a freed block was allocated");
  free_inner(index, order);
}

// Expects the bit of the block itself to be set. While the buddy is free, its bit is set too and
// the pair goes on as one block of the next order, so that a page is never free at two orders.
void BuddyAllocator::free_inner(std::uint32_t i, std::uint8_t k) {
  while (k < max_order_) {
    const std::uint32_t b = i ^ 1;
    // The last block of an odd count has no buddy, so the length test must come before the read.
    if (b >= free_pages_[k].len() || free_pages_[k].get(b)) {
      free_pages_[k].clear(i);
      return;
    }
    free_pages_[k].set(b);
    i /= 2;
    ++k;
  }
  free_pages_[k].clear(i);
}

void BuddyAllocator::record_alloc(std::uint32_t index, std::uint8_t order) {
  KESTRUNE_ASSERT(order <= max_order_, "a recorded block lies inside a free block");
  if (!free_pages_[order].get(index)) {
    free_pages_[order].set(index);
    return;
  }
  // Climbs to the free block that holds this one, then frees the other half at each order on the
  // way back. Taking page 5 out of free pages 0 to 7 leaves 0 to 3, 6 to 7 and page 4 free.
  record_alloc(index / 2, order + 1);
  free_pages_[order].clear(index ^ 1);
}

void BuddyAllocator::resize(std::uint32_t n) {
  const std::uint32_t old = len_;
  if (n > old) {
    // The bitmaps grow first, because freeing the new pages clears bits at the new indexes.
    for (std::uint8_t k = 0; k <= max_order_; ++k) free_pages_[k].resize(n >> k);
    std::uint32_t cursor = old;
    // Block sizes rise here while alignment allows and fall in the loop after it. Growing from 5
    // to 14 pages with a top order of 3 frees page 5, pages 6 to 7, 8 to 11 and 12 to 13, each
    // merging with free neighbours where possible.
    for (;;) {
      const std::uint8_t k = natural_order(cursor);
      if (k >= max_order_ || static_cast<std::uint64_t>(cursor) + (1ULL << k) > n) break;
      free_inner(cursor >> k, k);
      cursor += 1U << k;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (static_cast<std::uint64_t>(cursor) + (1ULL << k) <= n) {
        free_inner(cursor >> k, static_cast<std::uint8_t>(k));
        cursor += 1U << k;
      }
    }
    KESTRUNE_ASSERT(cursor == n, "growing covers every new page");
  } else if (n < old) {
    // The same walk over the pages being removed. Each block must lie in a free one, or recording
    // it fails an assertion.
    std::uint32_t cursor = n;
    for (;;) {
      const std::uint8_t k = natural_order(cursor);
      if (k >= max_order_ || static_cast<std::uint64_t>(cursor) + (1ULL << k) > old) break;
      record_alloc(cursor >> k, k);
      cursor += 1U << k;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (static_cast<std::uint64_t>(cursor) + (1ULL << k) <= old) {
        record_alloc(cursor >> k, static_cast<std::uint8_t>(k));
        cursor += 1U << k;
      }
    }
    KESTRUNE_ASSERT(cursor == old, "shrinking covers every removed page");
    // Comes after the recording, which needs the old indexes in range and leaves the cut-off bits
    // set, as the bitmap's resize requires.
    for (std::uint8_t k = 0; k <= max_order_; ++k) free_pages_[k].resize(n >> k);
  }
  len_ = n;
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_pages_[k].any_unset()) return static_cast<std::uint8_t>(k);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> BuddyAllocator::next_free_page(std::uint32_t start, std::uint32_t end) const {
  end = std::min(end, len_);
  std::optional<std::uint32_t> best;
  for (std::uint8_t k = 0; k <= max_order_ && start < end; ++k) {
    // Blocks of this order that end after `start` and begin before the best page found so far.
    const std::uint32_t limit = best ? *best : end;
    // Rounds up, so a block that begins before the limit but ends after it is still searched.
    const auto last_block = static_cast<std::uint32_t>((static_cast<std::uint64_t>(limit) + (1ULL << k) - 1) >> k);
    const auto block = free_pages_[k].find_first_unset_in(start >> k, last_block);
    if (!block) continue;
    // A free block may begin before `start`. With start 5 and pages 4 to 7 free at order 2, the
    // answer is 5 and not 4.
    const std::uint32_t page = std::max(static_cast<std::uint32_t>(*block) << k, start);
    if (page < limit) best = page;
    if (best && *best == start) break;
  }
  return best;
}

bool BuddyAllocator::page_is_free_at(std::uint32_t page, std::uint8_t order) const {
  const std::uint32_t block = page >> order;
  // Pages in an incomplete last block have no bit at that order. Of 13 pages, page 12 would be
  // block 3 at order 2, where only blocks 0 to 2 exist.
  return block < free_pages_[order].len() && !free_pages_[order].get(block);
}

bool BuddyAllocator::is_free_block(std::uint32_t page, std::uint8_t order) const {
  return order <= max_order_ && page_is_free_at(page, order);
}

std::uint32_t BuddyAllocator::trailing_free_pages() const {
  std::uint32_t free = 0;
  // Signed and wider than a page number, so that stepping past page 0 gives -1 and ends the loop.
  // Thirteen free pages are counted as 1, then 4, then 8.
  std::int64_t page = static_cast<std::int64_t>(len_) - 1;
  while (page >= 0) {
    bool found = false;
    for (std::uint8_t k = 0; k <= max_order_; ++k) {
      if (page_is_free_at(static_cast<std::uint32_t>(page), k)) {
        free += 1U << k;
        // Continue before the block that holds this page.
        page = static_cast<std::int64_t>((static_cast<std::uint32_t>(page) >> k) << k) - 1;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return free;
}

bool BuddyAllocator::free_blocks_are_disjoint() const {
  // From the top order down: `covered` marks the blocks of the current order that lie inside a free
  // block of a higher one; a free block must not be among them. One pass over the leaf words.
  std::vector<std::uint64_t> covered;
  for (int k = max_order_; k >= 0; --k) {
    const auto words = free_pages_[k].leaf_words();
    // Counted from the length, since the bitmap may keep spare words after a shrink.
    const std::size_t n = (static_cast<std::size_t>(len_ >> k) + 63) / 64;
    std::vector<std::uint64_t> below(n, 0);
    for (std::size_t w = 0; w < n; ++w) {
      const std::uint64_t free = ~words[w];  // bits past len are set, so never read as free
      std::uint64_t inside = 0;
      if (w / 2 < covered.size()) {
        // Each half of a covered word describes one whole word of the order below, because every
        // block has two children there.
        inside = doubled_bits(static_cast<std::uint32_t>(covered[w / 2] >> (32 * (w % 2))));
      }
      if ((free & inside) != 0) return false;
      // Blocks covered from above stay covered further down, so an overlap several orders apart is
      // found as well.
      below[w] = free | inside;
    }
    covered = std::move(below);
  }
  return true;
}

std::size_t BuddyAllocator::serialized_len() const {
  std::size_t n = 8 + 4 * (static_cast<std::size_t>(max_order_) + 1);
  for (const auto& b : free_pages_) n += b.serialized_len();
  return n;
}

std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
  // The header has the top order in byte 0 and the page count in bytes 4 to 7; the bytes between
  // stay zero. An end offset for each order follows.
  std::vector<std::uint8_t> out(8 + 4 * (static_cast<std::size_t>(max_order_) + 1), 0);
  out[0] = max_order_;
  store_le<std::uint32_t>(out.data() + 4, len_);
  for (std::size_t k = 0; k < free_pages_.size(); ++k) {
    free_pages_[k].to_bytes(out);
    // The pointer is fetched anew because appending a bitmap may have moved the buffer.
    store_le<std::uint32_t>(out.data() + 8 + 4 * k, static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

Result<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  auto bad = [](const char* what) {
    return unexpected(StorageError::corrupted(std::string("Allocator state: region allocator ") + what));
  };
  if (bytes.size() < 8) return bad("is truncated");
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = load_le<std::uint32_t>(bytes.data() + 4);
  // Must come before the offset table is measured and read, as its size depends on this byte.
  if (a.max_order_ > kMaxOrder) return bad("has an order beyond 20");
  std::size_t start = 8 + 4 * (static_cast<std::size_t>(a.max_order_) + 1);
  if (bytes.size() < start) return bad("is truncated");
  for (std::uint8_t k = 0; k <= a.max_order_; ++k) {
    const std::size_t end = load_le<std::uint32_t>(bytes.data() + 8 + 4 * k);
    if (end < start || end > bytes.size()) return bad("has invalid bitmap offsets");
    auto bm = PageBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!bm) return unexpected(std::move(bm.error()));
    // Block indexes are derived from the page count, so each bitmap must have exactly the length
    // that count implies.
    if (bm->len() != (a.len_ >> k)) return bad("has a bitmap whose length does not follow the region's");
    a.free_pages_.push_back(std::move(*bm));
    start = end;
  }
  return a;
}

}  // namespace mosk::tree_store::page_store
