/*
 * Computes how a file divides into regions, either from the usable bytes wanted (`calculate`) or
 * from an existing file length (`recalculate_unchecked`), and shrinks a layout from its end. The
 * two directions count differently: the first counts data bytes only and rounds up, the second
 * also subtracts header pages and rounds down. A missing trailing region is an empty optional,
 * never a region of zero pages.
 */
#include "mosk/tree_store/page_store/layout.h"

#include <fmt/format.h>

#include "platform/error/assert.h"

namespace mosk::tree_store::page_store {

RegionLayout::RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size)
    : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {
  KESTRUNE_ASSERT(num_pages > 0, "a region holds at least one data page");
}

std::string RegionLayout::debug() const {
  return fmt::format("RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}", num_pages_,
                     header_pages_, page_size_);
}

DatabaseLayout DatabaseLayout::calculate(std::uint64_t desired, std::uint32_t page_capacity,
                                         std::uint32_t region_header_pages, std::uint32_t page_size) {
  KESTRUNE_ASSERT(page_capacity > 0, "a full region holds at least one page");
  const RegionLayout full(page_capacity, region_header_pages, page_size);
  const std::uint64_t region_data = static_cast<std::uint64_t>(page_capacity) * page_size;
  // A request of up to one region gives a lone trailing region, even when it fills it exactly.
  // Such a layout has the same `len()` as one full region but compares unequal to it.
  if (desired <= region_data) {
    const auto pages = static_cast<std::uint32_t>((desired + page_size - 1) / page_size);
    // A request of 0 bytes still gets one page, as a region cannot be empty.
    return DatabaseLayout(full, 0, RegionLayout(pages == 0 ? 1 : pages, region_header_pages, page_size));
  }
  const std::uint64_t full_regions = desired / region_data;
  KESTRUNE_ASSERT(full_regions <= UINT32_MAX, "the region count fits in u32");
  const std::uint64_t rest = desired % region_data;
  std::optional<RegionLayout> trailing;
  if (rest > 0) {
    // Rounds up to whole pages. With 4096-byte pages and 4 pages per region, 40000 bytes give 2
    // full regions and a rest of 7232, hence 2 trailing pages.
    trailing.emplace(static_cast<std::uint32_t>((rest + page_size - 1) / page_size), region_header_pages, page_size);
  }
  return DatabaseLayout(full, static_cast<std::uint32_t>(full_regions), trailing);
}

DatabaseLayout DatabaseLayout::recalculate_unchecked(std::uint64_t file_len, std::uint32_t region_header_pages,
                                                     std::uint32_t region_max_data_pages, std::uint32_t page_size) {
  const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  // Takes off the file's header page first; the comparison keeps a shorter file from wrapping
  // below zero.
  std::uint64_t remaining = file_len > page_size ? file_len - page_size : 0;
  const std::uint64_t full_regions = remaining / full.len();
  KESTRUNE_ASSERT(full_regions <= UINT32_MAX, "the region count fits in u32");
  remaining %= full.len();
  std::optional<RegionLayout> trailing;
  const std::uint64_t header_bytes = static_cast<std::uint64_t>(region_header_pages) * page_size;
  // A tail counts only if it holds the region header and one data page. With 4096-byte pages and
  // one header page, a tail of 10000 bytes gives 1 data page, and one of 5000 gives none.
  if (remaining >= header_bytes + page_size) {
    trailing.emplace(static_cast<std::uint32_t>((remaining - header_bytes) / page_size), region_header_pages,
                     page_size);
  }
  return DatabaseLayout(full, static_cast<std::uint32_t>(full_regions), trailing);
}

const RegionLayout& DatabaseLayout::region_layout(std::uint32_t i) const {
  KESTRUNE_ASSERT(i < num_regions(), "region index lies inside the layout");
  // The trailing region comes after the full ones, so its index equals their count.
  if (trailing_ && i == num_full_regions_) return *trailing_;
  return full_;
}

std::uint64_t DatabaseLayout::len() const noexcept {
  std::uint64_t n = full_.page_size() + static_cast<std::uint64_t>(num_full_regions_) * full_.len();
  if (trailing_) n += trailing_->len();
  return n;
}

void DatabaseLayout::reduce_last_region(std::uint32_t pages) {
  if (trailing_) {
    KESTRUNE_ASSERT(pages <= trailing_->num_pages(), "a shrink removes no more than the trailing region holds");
    const std::uint32_t left = trailing_->num_pages() - pages;
    if (left == 0) {
      // The region goes as a whole, so `len()` falls by its header pages as well as its data
      // pages.
      trailing_.reset();
    } else {
      trailing_ = RegionLayout(left, trailing_->header_pages(), trailing_->page_size());
    }
    return;
  }
  KESTRUNE_ASSERT(num_full_regions_ > 0 && pages <= full_.num_pages(), "a shrink stays inside the last region");
  // The last full region becomes a trailing one with the pages left: 2 full regions of 4 pages
  // reduced by 1 become 1 full region and 3 trailing pages. Removing all 4 leaves no trailing
  // region.
  --num_full_regions_;
  if (pages < full_.num_pages()) {
    trailing_ = RegionLayout(full_.num_pages() - pages, full_.header_pages(), full_.page_size());
  }
}

std::string DatabaseLayout::debug() const {
  return fmt::format("DatabaseLayout {{ full_region_layout: {}, num_full_regions: {}, trailing_region_layout: {} }}",
                     full_.debug(), num_full_regions_, trailing_ ? trailing_->debug() : std::string("None"));
}

}  // namespace mosk::tree_store::page_store
