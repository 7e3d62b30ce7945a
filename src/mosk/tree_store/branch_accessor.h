#pragma once
// Read-only view of a branch page: type byte 2, a reserved byte, the key count k u16, 4 reserved bytes,
// k + 1 child checksums (u128), k + 1 packed child page numbers (u64), the key end offsets
// (variable-width keys only), the separator keys back to back. Offsets are checked as in `LeafAccessor`.
// The lookups of every tree walk are defined here so that they inline.

#include <cstdint>
#include <optional>
#include <utility>

#include "mosk/error.h"
#include "mosk/little_endian.h"
#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "mosk/tree_store/page_store/xxh3.h"

namespace mosk::tree_store {

class BranchAccessor {
 public:
  // `Corrupted` when the page is shorter than its header and child arrays.
  static Result<BranchAccessor, StorageError> make(Bytes page, std::optional<std::uint32_t> fixed_key) {
    if (page.size() < 4) return unexpected(StorageError::corrupted("Branch page shorter than its header"));
    const std::size_t k = ::mosk::detail::load_le<std::uint16_t>(page.data() + 2);
    if (24 * k + 32 > page.size()) return unexpected(StorageError::corrupted("Branch page children exceed the page"));
    return BranchAccessor(page, fixed_key, k);
  }

  std::size_t num_keys() const noexcept { return k_; }
  std::size_t child_count() const noexcept { return k_ + 1; }
  std::optional<Bytes> key(std::size_t i) const noexcept;
  std::optional<page_store::PageNumber> child_page(std::size_t c) const noexcept {
    if (c > k_) return std::nullopt;
    return page_store::PageNumber::from_le(::mosk::detail::load_le<std::uint64_t>(page_.data() + 8 + 16 * (k_ + 1) + 8 * c));
  }
  // c must be at most num_keys().
  page_store::Checksum child_checksum(std::size_t c) const noexcept;
  // End of the last key: the bytes the page uses. None when out of bounds.
  std::optional<std::size_t> total_length() const noexcept;
  // The child whose subtree holds `query`: a query equal to separator i goes to child i.
  Result<std::pair<std::size_t, page_store::PageNumber>, StorageError> child_for_key(Bytes query,
                                                                                    KeyOrder order) const;
  Bytes page() const noexcept { return page_; }
  std::size_t key_section_start() const noexcept { return 24 * k_ + 32 + (fixed_key_ ? 0 : 4 * k_); }

 private:
  BranchAccessor(Bytes page, std::optional<std::uint32_t> k, std::size_t n) : page_(page), fixed_key_(k), k_(n) {}
  std::optional<std::size_t> key_end(std::size_t i) const noexcept {
    std::size_t end;
    if (fixed_key_) {
      end = key_section_start() + static_cast<std::size_t>(*fixed_key_) * (i + 1);
    } else {
      const std::size_t at = 24 * k_ + 32 + 4 * i;
      if (at + 4 > page_.size()) return std::nullopt;
      end = ::mosk::detail::load_le<std::uint32_t>(page_.data() + at);
    }
    if (end > page_.size()) return std::nullopt;
    return end;
  }
  Result<std::size_t, StorageError> search_slow(Bytes query, KeyOrder order) const;

  Bytes page_;
  std::optional<std::uint32_t> fixed_key_;
  std::size_t k_;
};

inline std::optional<Bytes> BranchAccessor::key(std::size_t i) const noexcept {
  if (i >= k_) return std::nullopt;
  const std::size_t section = key_section_start();
  if (section > page_.size()) return std::nullopt;
  std::size_t start = section;
  if (i > 0) {
    auto prev = key_end(i - 1);
    if (!prev) return std::nullopt;
    start = *prev;
  }
  auto end = key_end(i);
  if (!end || start < section || *end < start) return std::nullopt;
  return page_.subspan(start, *end - start);
}

inline Result<std::pair<std::size_t, page_store::PageNumber>, StorageError> BranchAccessor::child_for_key(
    Bytes query, KeyOrder order) const {
  std::size_t lo = 0;
  if (order == bytewise_order && fixed_key_) {
    // Fixed-width keys in byte order: the separators are an array of equal strides. Only the keys
    // the search visits need to lie inside the page, as with `key`.
    const std::size_t width = *fixed_key_;
    const std::size_t section = key_section_start();
    std::size_t hi = k_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::size_t start = section + width * mid;
      if (start + width > page_.size()) {
        return unexpected(StorageError::corrupted("Branch page has a key outside the page"));
      }
      const int c = bytewise_compare(query, Bytes(page_.data() + start, width));
      if (c > 0) {
        lo = mid + 1;
      } else if (c < 0) {
        hi = mid;
      } else {
        lo = mid;
        break;
      }
    }
  } else {
    auto found = search_slow(query, order);
    if (!found) return unexpected(std::move(found.error()));
    lo = *found;
  }
  return std::pair{lo, *child_page(lo)};
}

}  // namespace mosk::tree_store
