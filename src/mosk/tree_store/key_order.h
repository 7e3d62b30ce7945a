#pragma once
// What a tree needs of its key type: the order of a query key against a stored key. A stored key that
// the order cannot read (a length its type never has) gives none, which the tree reports as a damaged
// page.

#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace mosk::tree_store {

using Bytes = std::span<const std::uint8_t>;
using KeyOrder = std::optional<std::strong_ordering> (*)(Bytes query, Bytes stored);

// Byte by byte as unsigned values, a proper prefix first (hashes, tags, raw bytes).
std::optional<std::strong_ordering> bytewise_order(Bytes query, Bytes stored);
// The same order as a sign, for searches that compare in place of calling `bytewise_order`.
inline int bytewise_compare(Bytes a, Bytes b) noexcept {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  if (common != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
// Table names: both must be valid UTF-8; then bytewise.
std::optional<std::strong_ordering> table_name_order(Bytes query, Bytes stored);
// Two little-endian u64, transaction id then page-of-list; both keys 16 bytes.
std::optional<std::strong_ordering> transaction_id_with_pagination_order(Bytes query, Bytes stored);
// One little-endian u64; both keys 8 bytes.
std::optional<std::strong_ordering> savepoint_id_order(Bytes query, Bytes stored);
// The empty key of a single-entry table: every two keys are equal.
std::optional<std::strong_ordering> unit_order(Bytes query, Bytes stored);
// `AllocatorStateKey::compare`.
std::optional<std::strong_ordering> allocator_state_key_order(Bytes query, Bytes stored);

}  // namespace mosk::tree_store
