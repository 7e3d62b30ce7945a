#pragma once
// Read-only view of a leaf page. Layout (docs/formats/mosk-btree.md): type byte 1, a reserved byte, the
// pair count u16, the key end offsets (variable-width keys only), the value end offsets (variable-width
// values only), the keys back to back, the values back to back.
//
// Every offset read from the page is checked against the page before use: a position that would lie
// outside the page, or that runs backwards, gives none, which callers report as a damaged page. The
// view copies nothing and is valid while the page bytes it was made from are held.
//
// The lookups every read makes (`key`, `position`, `entry_ranges`) are defined here so that they
// inline into the tree walks.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "mosk/error.h"
#include "mosk/little_endian.h"
#include "mosk/tree_store/key_order.h"

namespace mosk::tree_store {

inline constexpr std::uint8_t kPageTypeLeaf = 1;
inline constexpr std::uint8_t kPageTypeBranch = 2;

struct EntryRanges {
  std::size_t key_start, key_end, value_start, value_end;
};

class LeafAccessor {
 public:
  // `Corrupted` when the page is shorter than its 4-byte header.
  static Result<LeafAccessor, StorageError> make(Bytes page, std::optional<std::uint32_t> fixed_key,
                                                 std::optional<std::uint32_t> fixed_value) {
    auto leaf = try_make(page, fixed_key, fixed_value);
    if (!leaf) return unexpected(StorageError::corrupted("Leaf page shorter than its header"));
    return *leaf;
  }
  // As `make`, with none for a page shorter than its header (for loops that report damage themselves).
  static std::optional<LeafAccessor> try_make(Bytes page, std::optional<std::uint32_t> fixed_key,
                                              std::optional<std::uint32_t> fixed_value) noexcept {
    if (page.size() < 4) return std::nullopt;
    return LeafAccessor(page, fixed_key, fixed_value, ::mosk::detail::load_le<std::uint16_t>(page.data() + 2));
  }

  std::size_t num_pairs() const noexcept { return n_; }
  std::optional<EntryRanges> entry_ranges(std::size_t i) const noexcept;
  std::optional<std::pair<Bytes, Bytes>> entry(std::size_t i) const noexcept;
  // The key of pair i. Only the key's own bounds are checked (inside the key section, not running
  // backwards), so that a search reads no value offsets; `entry_ranges` checks the whole pair.
  std::optional<Bytes> key(std::size_t i) const noexcept;
  // End of the last value: the bytes the page uses. None for a page without pairs or out of bounds.
  std::optional<std::size_t> total_length() const noexcept;
  // Key bytes of pairs start..end-1; key and value bytes. 0 when end is 0. None when out of bounds.
  std::optional<std::size_t> keys_length(std::size_t start, std::size_t end) const noexcept;
  std::optional<std::size_t> pairs_length(std::size_t start, std::size_t end) const noexcept;
  // (index, found): the pair equal to `query`, or where it would be inserted. `Corrupted` when a key
  // cannot be read or ordered.
  Result<std::pair<std::size_t, bool>, StorageError> position(Bytes query, KeyOrder order) const;

  Bytes page() const noexcept { return page_; }
  std::size_t key_section_start() const noexcept { return key_section_; }

 private:
  LeafAccessor(Bytes page, std::optional<std::uint32_t> k, std::optional<std::uint32_t> v, std::size_t n)
      : page_(page), fixed_key_(k), fixed_value_(v), n_(n),
        key_section_(4 + 4 * n * (k ? 0 : 1) + 4 * n * (v ? 0 : 1)) {}
  std::optional<std::size_t> slot(std::size_t at) const noexcept {
    if (at + 4 > page_.size()) return std::nullopt;
    const std::size_t v = ::mosk::detail::load_le<std::uint32_t>(page_.data() + at);
    if (v > page_.size()) return std::nullopt;
    return v;
  }
  Result<std::pair<std::size_t, bool>, StorageError> position_slow(Bytes query, KeyOrder order) const;

  Bytes page_;
  std::optional<std::uint32_t> fixed_key_;
  std::optional<std::uint32_t> fixed_value_;
  std::size_t n_;
  std::size_t key_section_;
};

inline std::optional<EntryRanges> LeafAccessor::entry_ranges(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  const std::size_t size = page_.size();
  const std::size_t section = key_section_;
  if (section > size) return std::nullopt;
  EntryRanges r{};
  std::size_t values;  // where the value section starts: the end of the last key
  if (fixed_key_) {
    const std::size_t width = *fixed_key_;
    values = section + width * n_;
    if (values > size) return std::nullopt;
    r.key_start = section + width * i;
    r.key_end = r.key_start + width;
  } else {
    if (i == 0) {
      r.key_start = section;
    } else if (auto prev = slot(4 + 4 * (i - 1))) {
      r.key_start = *prev;
    } else {
      return std::nullopt;
    }
    auto ke = slot(4 + 4 * i);
    auto last = slot(4 + 4 * (n_ - 1));
    if (!ke || !last || r.key_start < section || *ke < r.key_start || *last < *ke) return std::nullopt;
    r.key_end = *ke;
    values = *last;
  }
  if (fixed_value_) {
    const std::size_t width = *fixed_value_;
    r.value_start = values + width * i;
    r.value_end = r.value_start + width;
    if (r.value_end > size) return std::nullopt;
    return r;
  }
  const std::size_t value_offsets = 4 + 4 * n_ * (fixed_key_ ? 0 : 1);
  if (i == 0) {
    r.value_start = values;
  } else if (auto prev = slot(value_offsets + 4 * (i - 1))) {
    r.value_start = *prev;
  } else {
    return std::nullopt;
  }
  auto ve = slot(value_offsets + 4 * i);
  if (!ve || r.value_start < values || *ve < r.value_start) return std::nullopt;
  r.value_end = *ve;
  return r;
}

inline std::optional<Bytes> LeafAccessor::key(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  const std::size_t size = page_.size();
  if (fixed_key_) {
    const std::size_t width = *fixed_key_;
    // The whole key section must lie inside the page, as `entry_ranges` requires.
    if (key_section_ + width * n_ > size) return std::nullopt;
    return Bytes(page_.data() + key_section_ + width * i, width);
  }
  if (key_section_ > size) return std::nullopt;
  std::size_t start = key_section_;
  if (i > 0) {
    auto prev = slot(4 + 4 * (i - 1));
    if (!prev) return std::nullopt;
    start = *prev;
  }
  auto end = slot(4 + 4 * i);
  if (!end || start < key_section_ || *end < start) return std::nullopt;
  return Bytes(page_.data() + start, *end - start);
}

inline Result<std::pair<std::size_t, bool>, StorageError> LeafAccessor::position(Bytes query, KeyOrder order) const {
  if (order != bytewise_order || !fixed_key_) return position_slow(query, order);
  // Fixed-width keys in byte order: the keys are an array of equal strides.
  const std::size_t width = *fixed_key_;
  if (key_section_ + width * n_ > page_.size()) {
    return unexpected(StorageError::corrupted("Leaf page has a key outside the page"));
  }
  const std::uint8_t* keys = page_.data() + key_section_;
  std::size_t lo = 0;
  std::size_t hi = n_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = bytewise_compare(query, Bytes(keys + width * mid, width));
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return std::pair{mid, true};
    }
  }
  return std::pair{lo, false};
}

}  // namespace mosk::tree_store
