/*
 * Lays out leaf pages from a list of key and value spans. A page is a type byte, a pair count at
 * byte 2, one array of u32 end offsets for each variable-width side, then the keys packed
 * together, then the values. Pushing keeps running byte totals beside the list, so the page size
 * is known before allocation. The consuming build calls lock the shared allocation record and
 * leave the layout to one common writer, which takes a slice of the list.
 */
#include "mosk/tree_store/leaf_builder.h"

#include <algorithm>
#include <mutex>

#include "mosk/little_endian.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

using page_store::PageMut;

LeafBuilder::LeafBuilder(page_store::PageManager& pages, page_store::AllocatedPages& allocated, std::size_t capacity,
                         std::optional<std::uint32_t> fixed_key, std::optional<std::uint32_t> fixed_value)
    : pages_(pages), allocated_(allocated), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  // The capacity is just a reservation; pushing more pairs makes the list grow.
  pairs_.reserve(capacity);
}

void LeafBuilder::push(Bytes key, Bytes value) {
  KESTRUNE_ASSERT(!fixed_key_ || key.size() == *fixed_key_, "a key has the tree's fixed key width");
  KESTRUNE_ASSERT(!fixed_value_ || value.size() == *fixed_value_, "a value has the tree's fixed value width");
  pairs_.emplace_back(key, value);
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

Result<void, StorageError> LeafBuilder::push_entries_except(const LeafAccessor& leaf, std::optional<std::size_t> except) {
  for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (except && *except == i) continue;
    auto e = leaf.entry(i);
    if (!e) return unexpected(StorageError::corrupted("Leaf page has an entry outside the page"));
    // A wrong width in stored data is reported as an error here, because push() would stop the
    // program on it. Pairs pushed before the failure stay in the builder.
    if ((fixed_key_ && e->first.size() != *fixed_key_) || (fixed_value_ && e->second.size() != *fixed_value_)) {
      return unexpected(StorageError::corrupted("Leaf page has an entry of the wrong width"));
    }
    push(e->first, e->second);
  }
  return {};
}

// Writes pairs first to first + count - 1; `keys` and `values` must be the exact byte totals of
// that slice, and the caller holds the allocation mutex. With both sides variable, key lengths 3
// and 2 and value lengths 1 and 4, the keys start at 4 + 8 + 8 = 20, the key ends are 23 and 25,
// the value ends 26 and 30, and the size is 30.
Result<PageMut, StorageError> LeafBuilder::write_page(std::size_t first, std::size_t count, std::size_t keys,
                                                      std::size_t values) {
  KESTRUNE_ASSERT(count >= 1 && count <= 0xFFFF, "a leaf page holds 1 to 65535 pairs");
  const std::size_t size = bytes_for(count, keys, values);
  KESTRUNE_ASSERT(size <= UINT32_MAX, "leaf offsets fit in u32");
  auto page = pages_.allocate(size, allocated_.tracker);
  if (!page) return page;
  auto out = page->bytes_mut();
  out[0] = kPageTypeLeaf;
  detail::store_le<std::uint16_t>(out.data() + 2, static_cast<std::uint16_t>(count));
  const std::size_t key_section = 4 + (fixed_key_ ? 0 : 4 * count) + (fixed_value_ ? 0 : 4 * count);
  const std::size_t value_offsets = 4 + (fixed_key_ ? 0 : 4 * count);
  std::size_t key_at = key_section;
  std::size_t value_at = key_section + keys;
  for (std::size_t w = 0; w < count; ++w) {
    const auto& [k, v] = pairs_[first + w];
    std::copy(k.begin(), k.end(), out.begin() + static_cast<std::ptrdiff_t>(key_at));
    key_at += k.size();
    // Ends are stored as positions from the page start, so a key's start is the previous key's
    // end, or the start of the key section for the first.
    if (!fixed_key_) detail::store_le<std::uint32_t>(out.data() + 4 + 4 * w, static_cast<std::uint32_t>(key_at));
    KESTRUNE_ASSERT(key_at - key_section <= keys, "written_key_len <= self.provisioned_key_bytes");
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(value_at));
    value_at += v.size();
    if (!fixed_value_) {
      detail::store_le<std::uint32_t>(out.data() + value_offsets + 4 * w, static_cast<std::uint32_t>(value_at));
    }
  }
  KESTRUNE_ASSERT(key_at == key_section + keys && value_at == size, "a leaf page is written completely");
  return page;
}

Result<PageMut, StorageError> LeafBuilder::build() && {
  std::lock_guard lock(allocated_.mutex);
  return write_page(0, pairs_.size(), key_bytes_, value_bytes_);
}

// Chooses the first cut at which the left side holds at least half of the key and value bytes;
// offsets and header are not counted. Pair sizes 5, 100, 5 give half = 55 and a cut at 2. With 5,
// 5, 100 the loop finds none and the fallback also gives 2, leaving the last pair for the right.
// Needs two pairs, so that neither side is empty.
std::size_t LeafBuilder::split_point() const noexcept {
  const std::size_t half = (key_bytes_ + value_bytes_) / 2;
  std::size_t sum = 0;
  for (std::size_t d = 1; d < pairs_.size(); ++d) {
    sum += pairs_[d - 1].first.size() + pairs_[d - 1].second.size();
    if (sum >= half) return d;
  }
  return pairs_.size() - 1;
}

Result<std::tuple<PageMut, Bytes, PageMut>, StorageError> LeafBuilder::build_split() && {
  KESTRUNE_ASSERT(pairs_.size() >= 2, "a split leaf has at least two pairs");
  const std::size_t d = split_point();
  // Byte totals of the left side; the right side gets what remains of the running totals.
  std::size_t kl = 0;
  std::size_t vl = 0;
  for (std::size_t i = 0; i < d; ++i) {
    kl += pairs_[i].first.size();
    vl += pairs_[i].second.size();
  }
  std::lock_guard lock(allocated_.mutex);
  auto left = write_page(0, d, kl, vl);
  if (!left) return unexpected(std::move(left.error()));
  auto right = write_page(d, pairs_.size() - d, key_bytes_ - kl, value_bytes_ - vl);
  if (!right) return unexpected(std::move(right.error()));
  // The separator is a span of the pushed bytes, not of the new left page, so it lives only as
  // long as those bytes do.
  return std::tuple{std::move(*left), pairs_[d - 1].first, std::move(*right)};
}

}  // namespace mosk::tree_store
