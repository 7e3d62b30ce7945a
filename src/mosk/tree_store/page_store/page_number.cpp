#include "mosk/tree_store/page_store/page_number.h"

#include <fmt/format.h>

namespace mosk::tree_store::page_store {

std::uint64_t PageNumber::to_le() const noexcept {
  return (static_cast<std::uint64_t>(region & 0xFFFFF) << 20) | (page_index & 0xFFFFF) |
         (static_cast<std::uint64_t>(page_order) << 59);
}

PageNumber PageNumber::from_le(std::uint64_t packed) noexcept {
  PageNumber p;
  p.page_order = static_cast<std::uint8_t>(packed >> 59);
  p.region = static_cast<std::uint32_t>((packed >> 20) & 0xFFFFF);
  // Orders above 20 come only from damaged data; the mask then keeps no index bits.
  const std::uint64_t mask = p.page_order >= 20 ? 0 : (0xFFFFFULL >> p.page_order);
  p.page_index = static_cast<std::uint32_t>(packed & mask);
  return p;
}

std::string PageNumber::to_string() const { return fmt::format("r{}.{}/{}", region, page_index, page_order); }

}  // namespace mosk::tree_store::page_store
