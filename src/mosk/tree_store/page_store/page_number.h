#pragma once
// The address of a page: region, index within the region's data section (in pages of the page's own
// order) and buddy order. Packed into 64 bits wherever it is stored; see docs/formats/mosk.md.

#include <cstdint>
#include <functional>
#include <string>

namespace mosk::tree_store::page_store {

inline constexpr std::uint8_t kMaxOrder = 20;

struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t page_index = 0;
  std::uint8_t page_order = 0;

  friend bool operator==(const PageNumber&, const PageNumber&) = default;

  // index | region << 20 | order << 59; bits of region and index above bit 19 are dropped.
  std::uint64_t to_le() const noexcept {
    return (static_cast<std::uint64_t>(region & 0xFFFFF) << 20) | (page_index & 0xFFFFF) |
           (static_cast<std::uint64_t>(page_order) << 59);
  }
  // Order from bits 59..63, region from bits 20..39, index from the low bits masked with
  // 0xFFFFF >> order (a page of order k has at most 20 - k index bits).
  static PageNumber from_le(std::uint64_t packed) noexcept {
    PageNumber p;
    p.page_order = static_cast<std::uint8_t>(packed >> 59);
    p.region = static_cast<std::uint32_t>((packed >> 20) & 0xFFFFF);
    // Orders above 20 come only from damaged data; the mask then keeps no index bits.
    const std::uint64_t mask = p.page_order >= 20 ? 0 : (0xFFFFFULL >> p.page_order);
    p.page_index = static_cast<std::uint32_t>(packed & mask);
    return p;
  }

  // Bytes the page spans.
  std::uint64_t byte_length(std::uint32_t page_size) const noexcept {
    return static_cast<std::uint64_t>(page_size) << page_order;
  }

  // "r{region}.{index}/{order}", as corruption messages name pages.
  std::string to_string() const;
};

struct PageNumberHash {
  std::size_t operator()(const PageNumber& p) const noexcept {
    return std::hash<std::uint64_t>{}(p.to_le() * 0x9E3779B97F4A7C15ULL);
  }
};

}  // namespace mosk::tree_store::page_store
