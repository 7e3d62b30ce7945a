/*
 * Holds the branch view's less travelled paths: checksum lookup, used length, and the binary
 * search child_for_key falls back to when keys vary in width or the order is not bytewise.
 */
#include "mosk/tree_store/branch_accessor.h"

namespace mosk::tree_store {

page_store::Checksum BranchAccessor::child_checksum(std::size_t c) const noexcept {
  return c > k_ ? 0 : page_store::load_checksum(page_.data() + 8 + 16 * c);
}

std::optional<std::size_t> BranchAccessor::total_length() const noexcept {
  if (k_ == 0) return std::nullopt;
  if (!key(k_ - 1)) return std::nullopt;
  return key_end(k_ - 1);
}

// Returns the first separator not below the query. With separators 10, 20 and 30, a query of 20
// gives 1, 25 gives 2 and 40 gives 3, the last child.
Result<std::size_t, StorageError> BranchAccessor::search_slow(Bytes query, KeyOrder order) const {
  std::size_t lo = 0;
  std::size_t hi = k_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto stored = key(mid);
    if (!stored) return unexpected(StorageError::corrupted("Branch page has a key outside the page"));
    auto c = order(query, *stored);
    if (!c) return unexpected(StorageError::corrupted("Branch page holds a key of the wrong form"));
    if (*c > 0) {
      lo = mid + 1;
    } else if (*c < 0) {
      hi = mid;
    } else {
      lo = mid;
      break;
    }
  }
  return lo;
}

}  // namespace mosk::tree_store
