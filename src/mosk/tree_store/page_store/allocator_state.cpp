/*
 * Converts allocator state keys to and from their stored bytes and orders two stored keys.
 * Comparison decodes both sides first, so a damaged key yields no order instead of an arbitrary
 * one.
 */
#include "mosk/tree_store/page_store/allocator_state.h"

#include "mosk/little_endian.h"

namespace mosk::tree_store::page_store {

std::array<std::uint8_t, AllocatorStateKey::kStoredLen> AllocatorStateKey::to_bytes() const {
  std::array<std::uint8_t, kStoredLen> out{};
  out[0] = static_cast<std::uint8_t>(kind);
  if (kind == Kind::Region) detail::store_le<std::uint32_t>(out.data() + 1, region);
  return out;
}

std::optional<AllocatorStateKey> AllocatorStateKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case 0:
    case 1:
    case 2:
      // The three old tags collapse into one kind, so encoding such a key again writes tag 0.
      return AllocatorStateKey{Kind::Legacy, 0};
    case 3:
      if (bytes.size() != kStoredLen) return std::nullopt;
      return AllocatorStateKey{Kind::Region, detail::load_le<std::uint32_t>(bytes.data() + 1)};
    case 4:
      return AllocatorStateKey{Kind::RegionTracker, 0};
    case 5:
      return AllocatorStateKey{Kind::TransactionId, 0};
    default:
      return std::nullopt;
  }
}

std::optional<std::strong_ordering> AllocatorStateKey::compare(std::span<const std::uint8_t> a,
                                                               std::span<const std::uint8_t> b) {
  auto x = from_bytes(a);
  auto y = from_bytes(b);
  if (!x || !y) return std::nullopt;
  // Ranks are Legacy 0, Region 1, RegionTracker 2, TransactionId 3.
  auto rank = [](Kind k) { return k == Kind::Legacy ? 0 : static_cast<int>(k) - 2; };
  if (auto c = rank(x->kind) <=> rank(y->kind); c != 0) return c;
  // Compared as numbers: region 256 is stored as 00 01 00 00 and would sort before region 1 if
  // compared byte by byte.
  if (x->kind == Kind::Region) return x->region <=> y->region;
  return std::strong_ordering::equal;
}

}  // namespace mosk::tree_store::page_store
