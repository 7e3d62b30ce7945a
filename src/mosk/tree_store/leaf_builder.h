#pragma once
// Writes sorted key-value pairs into one new leaf page, or two when they do not fit one page. The
// builder holds spans of the pushed bytes (which must stay valid until it is consumed) and copies each
// byte once, into the new page. Pages are allocated from the page manager while the write
// transaction's `AllocatedPages` record is locked.

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/page_store/page_manager.h"

namespace mosk::tree_store {

class LeafBuilder {
 public:
  LeafBuilder(page_store::PageManager& pages, page_store::AllocatedPages& allocated, std::size_t capacity,
              std::optional<std::uint32_t> fixed_key, std::optional<std::uint32_t> fixed_value);

  // Pairs are pushed in ascending key order; lengths must match the fixed widths.
  void push(Bytes key, Bytes value);
  // Every pair of `leaf` in order, skipping `except`. `Corrupted` when a pair cannot be read.
  Result<void, StorageError> push_entries_except(const LeafAccessor& leaf, std::optional<std::size_t> except);

  std::size_t num_pairs() const noexcept { return pairs_.size(); }
  std::size_t required_bytes() const noexcept { return bytes_for(pairs_.size(), key_bytes_, value_bytes_); }
  bool should_split(std::uint32_t page_size) const noexcept {
    return required_bytes() > page_size && pairs_.size() >= 2;
  }
  // One page holding every pair (of a higher order when one pair alone exceeds a page).
  Result<page_store::PageMut, StorageError> build() &&;
  // (left, separator, right): the separator is the last key of the left page.
  Result<std::tuple<page_store::PageMut, Bytes, page_store::PageMut>, StorageError> build_split() &&;
  // How many pairs go left in a split.
  std::size_t split_point() const noexcept;

 private:
  std::size_t bytes_for(std::size_t n, std::size_t keys, std::size_t values) const noexcept {
    return 4 + (fixed_key_ ? 0 : 4 * n) + (fixed_value_ ? 0 : 4 * n) + keys + values;
  }
  Result<page_store::PageMut, StorageError> write_page(std::size_t first, std::size_t count, std::size_t keys,
                                                       std::size_t values);

  page_store::PageManager& pages_;
  page_store::AllocatedPages& allocated_;
  std::optional<std::uint32_t> fixed_key_;
  std::optional<std::uint32_t> fixed_value_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  std::size_t key_bytes_ = 0;
  std::size_t value_bytes_ = 0;
};

}  // namespace mosk::tree_store
