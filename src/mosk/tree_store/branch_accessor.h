#pragma once
// Read-only view of a branch page: type byte 2, a reserved byte, the key count k u16, 4 reserved bytes,
// k + 1 child checksums (u128), k + 1 packed child page numbers (u64), the key end offsets
// (variable-width keys only), the separator keys back to back. Offsets are checked as in `LeafAccessor`.

#include <cstdint>
#include <optional>
#include <utility>

#include "mosk/error.h"
#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "mosk/tree_store/page_store/xxh3.h"

namespace mosk::tree_store {

class BranchAccessor {
 public:
  // `Corrupted` when the page is shorter than its header and child arrays.
  static Result<BranchAccessor, StorageError> make(Bytes page, std::optional<std::uint32_t> fixed_key);

  std::size_t num_keys() const noexcept { return k_; }
  std::size_t child_count() const noexcept { return k_ + 1; }
  std::optional<Bytes> key(std::size_t i) const noexcept;
  std::optional<page_store::PageNumber> child_page(std::size_t c) const noexcept;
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
  std::optional<std::size_t> key_end(std::size_t i) const noexcept;

  Bytes page_;
  std::optional<std::uint32_t> fixed_key_;
  std::size_t k_;
};

}  // namespace mosk::tree_store
