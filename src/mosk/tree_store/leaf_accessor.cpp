/*
 * Measures and searches a leaf through the checked offsets of its pairs. Lengths come from the
 * first and last pair of a span, since keys and values each lie back to back. The search here
 * serves variable-width keys and orders other than bytewise, for which the inline one hands over.
 */
#include "mosk/tree_store/leaf_accessor.h"

namespace mosk::tree_store {

std::optional<std::pair<Bytes, Bytes>> LeafAccessor::entry(std::size_t i) const noexcept {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{page_.subspan(r->key_start, r->key_end - r->key_start),
                   page_.subspan(r->value_start, r->value_end - r->value_start)};
}

std::optional<std::size_t> LeafAccessor::total_length() const noexcept {
  if (n_ == 0) return std::nullopt;
  auto r = entry_ranges(n_ - 1);
  if (!r) return std::nullopt;
  return r->value_end;
}

std::optional<std::size_t> LeafAccessor::keys_length(std::size_t start, std::size_t end) const noexcept {
  // Tested before the range check, so an end of 0 gives 0 even when start is larger.
  if (end == 0) return 0;
  if (start > end || end > n_) return std::nullopt;
  if (start == end) return 0;
  auto a = entry_ranges(start);
  auto b = entry_ranges(end - 1);
  if (!a || !b || b->key_end < a->key_start) return std::nullopt;
  return b->key_end - a->key_start;
}

std::optional<std::size_t> LeafAccessor::pairs_length(std::size_t start, std::size_t end) const noexcept {
  if (end == 0) return 0;
  auto keys = keys_length(start, end);
  if (!keys) return std::nullopt;
  if (start == end) return 0;
  auto a = entry_ranges(start);
  auto b = entry_ranges(end - 1);
  if (!a || !b || b->value_end < a->value_start) return std::nullopt;
  // Keys and values are separate runs, so their spans are added: keys at 20..26 and values at
  // 40..50 give 6 + 10 = 16.
  return *keys + (b->value_end - a->value_start);
}

Result<std::pair<std::size_t, bool>, StorageError> LeafAccessor::position_slow(Bytes query, KeyOrder order) const {
  std::size_t lo = 0;
  std::size_t hi = n_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto stored = key(mid);
    if (!stored) return unexpected(StorageError::corrupted("Leaf page has a key outside the page"));
    auto c = order(query, *stored);
    if (!c) return unexpected(StorageError::corrupted("Leaf page holds a key of the wrong form"));
    if (*c > 0) {
      lo = mid + 1;
    } else if (*c < 0) {
      hi = mid;
    } else {
      return std::pair{mid, true};
    }
  }
  // Here lo is the first pair above the query: for keys 10, 20, 30 and query 25, lo becomes 2,
  // then hi becomes 2, giving index 2.
  return std::pair{lo, false};
}

}  // namespace mosk::tree_store
