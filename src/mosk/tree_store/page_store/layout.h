#pragma once
// Region geometry of a database file: one header page, then full regions of equal size, then at most
// one shorter trailing region. See docs/formats/mosk.md.

#include <cstdint>
#include <optional>
#include <string>

#include "mosk/tree_store/page_store/page_number.h"

namespace mosk::tree_store::page_store {

class RegionLayout {
 public:
  // `num_pages` data pages after `header_pages` region header pages; num_pages must be > 0.
  RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size);

  std::uint32_t num_pages() const noexcept { return num_pages_; }
  std::uint32_t header_pages() const noexcept { return header_pages_; }
  std::uint32_t page_size() const noexcept { return page_size_; }
  std::uint64_t len() const noexcept {
    return (static_cast<std::uint64_t>(header_pages_) + num_pages_) * page_size_;
  }
  std::uint64_t data_section_start() const noexcept {
    return static_cast<std::uint64_t>(header_pages_) * page_size_;
  }
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
  std::string debug() const;

 private:
  std::uint32_t num_pages_;
  std::uint32_t header_pages_;
  std::uint32_t page_size_;
};

class DatabaseLayout {
 public:
  DatabaseLayout(RegionLayout full, std::uint32_t num_full_regions, std::optional<RegionLayout> trailing)
      : full_(full), num_full_regions_(num_full_regions), trailing_(trailing) {}

  // The smallest layout whose data sections hold at least `desired_usable_bytes`; `page_capacity` is
  // the data pages of a full region (> 0). The full-region count must fit in u32.
  static DatabaseLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                  std::uint32_t region_header_pages, std::uint32_t page_size);
  // The layout a file of `file_len` bytes implies; a partial page or region header at the end is
  // ignored. The result may have no region at all (a file no longer than its header page).
  static DatabaseLayout recalculate_unchecked(std::uint64_t file_len, std::uint32_t region_header_pages,
                                              std::uint32_t region_max_data_pages, std::uint32_t page_size);

  std::uint32_t num_regions() const noexcept { return num_full_regions_ + (trailing_ ? 1 : 0); }
  std::uint32_t num_full_regions() const noexcept { return num_full_regions_; }
  const RegionLayout& full_region_layout() const noexcept { return full_; }
  const std::optional<RegionLayout>& trailing_region_layout() const noexcept { return trailing_; }
  // Region i < num_regions().
  const RegionLayout& region_layout(std::uint32_t i) const;
  // File length in bytes, header page included.
  std::uint64_t len() const noexcept;
  // Takes `pages` data pages off the end (see the format page for the rules).
  void reduce_last_region(std::uint32_t pages);

  std::uint64_t region_size() const noexcept { return full_.len(); }
  // File offset of a page inside this layout's geometry.
  std::uint64_t page_offset(const PageNumber& p) const noexcept {
    return full_.page_size() + p.region * region_size() + full_.data_section_start() +
           static_cast<std::uint64_t>(p.page_index) * p.byte_length(full_.page_size());
  }

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
  std::string debug() const;

 private:
  RegionLayout full_;
  std::uint32_t num_full_regions_;
  std::optional<RegionLayout> trailing_;
};

}  // namespace mosk::tree_store::page_store
