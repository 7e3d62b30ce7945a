#pragma once
// Read-only view of a leaf page. Layout (docs/formats/mosk-btree.md): type byte 1, a reserved byte, the
// pair count u16, the key end offsets (variable-width keys only), the value end offsets (variable-width
// values only), the keys back to back, the values back to back.
//
// Every offset read from the page is checked against the page before use: a position that would lie
// outside the page, or that runs backwards, gives none, which callers report as a damaged page. The
// view copies nothing and is valid while the page bytes it was made from are held.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "mosk/error.h"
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
                                                 std::optional<std::uint32_t> fixed_value);

  std::size_t num_pairs() const noexcept { return n_; }
  std::optional<EntryRanges> entry_ranges(std::size_t i) const noexcept;
  std::optional<std::pair<Bytes, Bytes>> entry(std::size_t i) const noexcept;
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
  std::size_t key_section_start() const noexcept { return 4 + 4 * n_ * (fixed_key_ ? 0 : 1) + 4 * n_ * (fixed_value_ ? 0 : 1); }

 private:
  LeafAccessor(Bytes page, std::optional<std::uint32_t> k, std::optional<std::uint32_t> v, std::size_t n)
      : page_(page), fixed_key_(k), fixed_value_(v), n_(n) {}
  std::optional<std::size_t> key_end(std::size_t i) const noexcept;
  std::optional<std::size_t> value_end(std::size_t i) const noexcept;
  std::optional<std::size_t> slot(std::size_t at) const noexcept;

  Bytes page_;
  std::optional<std::uint32_t> fixed_key_;
  std::optional<std::uint32_t> fixed_value_;
  std::size_t n_;
};

}  // namespace mosk::tree_store
