#pragma once
// Edits a leaf page where it lies. Only for pages the open write transaction allocated and that the
// caller alone holds: nobody else can see them, so no copy is needed. Every edit leaves exactly the
// layout `LeafBuilder` would write for the new list of pairs; bytes after the new used length that an
// edit gave up keep their old contents. The pair count is read from the page for every edit, so edits
// may follow one another on one mutator.
//
// Preconditions (index ranges, room in the page, widths matching the tree's fixed widths, offsets in
// order) are the caller's: a violated one stops the program. Callers test the room first
// (`value_fits_in_place` for a replaced value; the insert path for a new pair).

#include <cstdint>
#include <optional>
#include <span>

#include "mosk/tree_store/key_order.h"

namespace mosk::tree_store {

class LeafMutator {
 public:
  // `page` must start with the leaf type byte.
  LeafMutator(std::span<std::uint8_t> page, std::optional<std::uint32_t> fixed_key,
              std::optional<std::uint32_t> fixed_value);

  // Inserts the pair at index i (0 <= i <= n; i = n appends). The page needs key + value bytes plus 4
  // for each variable-width side free.
  void insert(std::size_t i, Bytes key, Bytes value);
  // Replaces the value of pair i by one of any length that fits the page's free space.
  void replace_value(std::size_t i, Bytes value);
  // Removes pair i of a page holding at least two pairs (an emptied leaf is the caller's to drop).
  void remove(std::size_t i);
  // Adds `delta` to the stored end offset of value i; nothing for fixed-width values.
  void update_value_end(std::size_t i, std::int64_t delta);

  // Whether `replace_value(i, a value of new_length bytes)` fits, for a tree with variable-width values
  // (value i counts as 0 bytes when there is no pair i). False for a page whose offsets are unsound,
  // which the rebuilding path then reports.
  static bool value_fits_in_place(Bytes page, std::size_t i, std::optional<std::uint32_t> fixed_key,
                                  std::size_t new_length) noexcept;

 private:
  std::size_t count() const noexcept;
  std::uint32_t load(std::size_t at) const noexcept;
  void store(std::size_t at, std::uint64_t value) noexcept;
  std::size_t value_array(std::size_t n) const noexcept { return 4 + (fixed_key_ ? 0 : 4 * n); }
  std::size_t key_section(std::size_t n) const noexcept {
    return 4 + (fixed_key_ ? 0 : 4 * n) + (fixed_value_ ? 0 : 4 * n);
  }
  // Absolute end of key j / value j on a page holding n pairs.
  std::size_t key_end(std::size_t n, std::size_t j) const noexcept;
  std::size_t value_end(std::size_t n, std::size_t j) const noexcept;
  std::size_t key_start(std::size_t n, std::size_t j) const noexcept {
    return j == 0 ? key_section(n) : key_end(n, j - 1);
  }
  std::size_t value_start(std::size_t n, std::size_t j) const noexcept {
    return j == 0 ? key_end(n, n - 1) : value_end(n, j - 1);
  }
  void move(std::size_t from, std::size_t to, std::size_t length) noexcept;

  std::span<std::uint8_t> page_;
  std::optional<std::uint32_t> fixed_key_;
  std::optional<std::uint32_t> fixed_value_;
};

}  // namespace mosk::tree_store
