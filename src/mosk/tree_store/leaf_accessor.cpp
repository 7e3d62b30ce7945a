#include "mosk/tree_store/leaf_accessor.h"

#include "mosk/little_endian.h"

namespace mosk::tree_store {

Result<LeafAccessor, StorageError> LeafAccessor::make(Bytes page, std::optional<std::uint32_t> fixed_key,
                                                      std::optional<std::uint32_t> fixed_value) {
  if (page.size() < 4) return unexpected(StorageError::corrupted("Leaf page shorter than its header"));
  return LeafAccessor(page, fixed_key, fixed_value, detail::load_le<std::uint16_t>(page.data() + 2));
}

std::optional<std::size_t> LeafAccessor::slot(std::size_t at) const noexcept {
  if (at + 4 > page_.size()) return std::nullopt;
  const std::size_t v = detail::load_le<std::uint32_t>(page_.data() + at);
  if (v > page_.size()) return std::nullopt;
  return v;
}

std::optional<std::size_t> LeafAccessor::key_end(std::size_t i) const noexcept {
  if (fixed_key_) {
    const std::size_t end = key_section_start() + static_cast<std::size_t>(*fixed_key_) * (i + 1);
    if (end > page_.size()) return std::nullopt;
    return end;
  }
  return slot(4 + 4 * i);
}

std::optional<std::size_t> LeafAccessor::value_end(std::size_t i) const noexcept {
  if (fixed_value_) {
    auto section = key_end(n_ - 1);
    if (!section) return std::nullopt;
    const std::size_t end = *section + static_cast<std::size_t>(*fixed_value_) * (i + 1);
    if (end > page_.size()) return std::nullopt;
    return end;
  }
  return slot(4 + 4 * n_ * (fixed_key_ ? 0 : 1) + 4 * i);
}

std::optional<EntryRanges> LeafAccessor::entry_ranges(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  EntryRanges r{};
  const std::size_t section = key_section_start();
  if (section > page_.size()) return std::nullopt;
  if (i == 0) {
    r.key_start = section;
  } else if (auto prev = key_end(i - 1)) {
    r.key_start = *prev;
  } else {
    return std::nullopt;
  }
  auto ke = key_end(i);
  auto values = key_end(n_ - 1);
  if (!ke || !values || r.key_start < section || *ke < r.key_start || *values < *ke) return std::nullopt;
  r.key_end = *ke;
  if (i == 0) {
    r.value_start = *values;
  } else if (auto prev = value_end(i - 1)) {
    r.value_start = *prev;
  } else {
    return std::nullopt;
  }
  auto ve = value_end(i);
  if (!ve || r.value_start < *values || *ve < r.value_start) return std::nullopt;
  r.value_end = *ve;
  return r;
}

std::optional<std::pair<Bytes, Bytes>> LeafAccessor::entry(std::size_t i) const noexcept {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{page_.subspan(r->key_start, r->key_end - r->key_start),
                   page_.subspan(r->value_start, r->value_end - r->value_start)};
}

std::optional<Bytes> LeafAccessor::key(std::size_t i) const noexcept {
  auto e = entry(i);
  if (!e) return std::nullopt;
  return e->first;
}

std::optional<std::size_t> LeafAccessor::total_length() const noexcept {
  if (n_ == 0) return std::nullopt;
  auto r = entry_ranges(n_ - 1);
  if (!r) return std::nullopt;
  return r->value_end;
}

std::optional<std::size_t> LeafAccessor::keys_length(std::size_t start, std::size_t end) const noexcept {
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
  return *keys + (b->value_end - a->value_start);
}

Result<std::pair<std::size_t, bool>, StorageError> LeafAccessor::position(Bytes query, KeyOrder order) const {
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
  return std::pair{lo, false};
}

}  // namespace mosk::tree_store
