/*
 * Edits a leaf page by sliding its sections within the same buffer and rewriting the end offsets.
 * The page holds the pair count, the key ends, the value ends, the keys and the values in that
 * order, and the ends are absolute, so growth in one section shifts the offsets of those behind
 * it. Each edit first reads the boundaries it needs from the old layout, and then moves bytes and
 * offsets in an order that reads old data before it is overwritten. The page itself is the sole
 * record of the pair count.
 */
#include "mosk/tree_store/leaf_mutator.h"

#include <cstring>
#include <limits>

#include "mosk/little_endian.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

LeafMutator::LeafMutator(std::span<std::uint8_t> page, std::optional<std::uint32_t> fixed_key,
                         std::optional<std::uint32_t> fixed_value)
    : page_(page), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  KESTRUNE_ASSERT(!page_.empty() && page_[0] == kPageTypeLeaf, "a leaf editor is made over a leaf page");
  KESTRUNE_ASSERT(page_.size() >= 4, "a leaf page holds its header");
}

std::size_t LeafMutator::count() const noexcept { return detail::load_le<std::uint16_t>(page_.data() + 2); }

std::uint32_t LeafMutator::load(std::size_t at) const noexcept {
  KESTRUNE_ASSERT(at + 4 <= page_.size(), "an end offset lies inside the page");
  return detail::load_le<std::uint32_t>(page_.data() + at);
}

void LeafMutator::store(std::size_t at, std::uint64_t value) noexcept {
  KESTRUNE_ASSERT(value <= std::numeric_limits<std::uint32_t>::max(), "an end offset fits in a u32");
  KESTRUNE_ASSERT(at + 4 <= page_.size(), "an end offset lies inside the page");
  detail::store_le<std::uint32_t>(page_.data() + at, static_cast<std::uint32_t>(value));
}

// Fixed-width keys have no stored ends, so the end is computed. With 8-byte keys, variable values
// and n = 3, the keys start at 4 + 12 = 16 and key 1 ends at 16 + 8 * 2 = 32. `n` must be the
// count that the page's current layout was written for.
std::size_t LeafMutator::key_end(std::size_t n, std::size_t j) const noexcept {
  std::size_t end = fixed_key_ ? key_section(n) + static_cast<std::size_t>(*fixed_key_) * (j + 1) : load(4 + 4 * j);
  KESTRUNE_ASSERT(end <= page_.size(), "a key ends inside the page");
  return end;
}

// Fixed-width values are counted from the end of the last key, where the value section starts;
// this needs n >= 1.
std::size_t LeafMutator::value_end(std::size_t n, std::size_t j) const noexcept {
  std::size_t end = fixed_value_ ? key_end(n, n - 1) + static_cast<std::size_t>(*fixed_value_) * (j + 1)
                                 : load(value_array(n) + 4 * j);
  KESTRUNE_ASSERT(end <= page_.size(), "a value ends inside the page");
  return end;
}

void LeafMutator::move(std::size_t from, std::size_t to, std::size_t length) noexcept {
  if (length == 0 || from == to) return;
  KESTRUNE_ASSERT(from + length <= page_.size() && to + length <= page_.size(), "a moved section stays in the page");
  // Source and destination may overlap, since a section often moves by less than its own length;
  // memcpy would not do.
  std::memmove(page_.data() + to, page_.data() + from, length);
}

// Opens one gap among the keys and one among the values. Take one pair with a 2-byte key and a
// 3-byte value, both sides variable: the keys start at 12, the values at 14, and the used length
// is 17. Appending a 1-byte key and a 2-byte value makes the key ends 22 and 23 and the value ends
// 26 and 28. `key` and `value` must not point into this page, whose bytes move before they are
// copied.
void LeafMutator::insert(std::size_t i, Bytes key, Bytes value) {
  const std::size_t n = count();
  KESTRUNE_ASSERT(n >= 1, "an edited leaf holds a pair");
  KESTRUNE_ASSERT(i <= n, "the insert index is at most the pair count");
  KESTRUNE_ASSERT(n < 0xFFFF, "a leaf holds at most 65535 pairs");
  KESTRUNE_ASSERT(!fixed_key_ || key.size() == *fixed_key_, "the key has the tree's key width");
  KESTRUNE_ASSERT(!fixed_value_ || value.size() == *fixed_value_, "the value has the tree's value width");
  const std::size_t kv = fixed_key_ ? 0 : 1, vv = fixed_value_ ? 0 : 1;
  // `a` is the growth of the offset arrays: 0, 4 or 8 bytes. The sections behind them shift by at
  // least that much.
  const std::size_t a = 4 * kv + 4 * vv, kl = key.size(), vl = value.size();

  const std::size_t ks = key_section(n);
  const std::size_t vs = key_end(n, n - 1);
  const std::size_t total = value_end(n, n - 1);
  const std::size_t key_at = key_start(n, i);
  const std::size_t value_at = i == n ? total : value_start(n, i);
  KESTRUNE_ASSERT(ks <= key_at && key_at <= vs && vs <= value_at && value_at <= total, "the leaf's sections are in order");
  KESTRUNE_ASSERT(total + a + kl + vl <= page_.size(), "the used length plus the growth fits in the page");

  // Last section first, so that nothing is overwritten before it moved.
  move(value_at, value_at + a + kl + vl, total - value_at);
  // The new value lands behind the earlier values, which are about to shift by a + kl; this spot
  // lies past the bytes still waiting to move.
  if (vl) std::memcpy(page_.data() + value_at + a + kl, value.data(), vl);
  move(vs, vs + a + kl, value_at - vs);
  move(key_at, key_at + a + kl, vs - key_at);
  if (kl) std::memcpy(page_.data() + key_at + a, key.data(), kl);
  // Keys before the new one shift by the array growth alone. The offset arrays below `ks` are
  // still untouched at this point, so the loops below can read the old ends.
  move(ks, ks + a, key_at - ks);

  // The offset arrays grow by one slot each; walking down reads every old slot before it is overwritten.
  if (vv) {
    // The value ends go before the key ends: the key array's new last slot, at 4 + 4 * n, is the
    // old first slot of the value array.
    const std::size_t old_base = value_array(n), new_base = value_array(n + 1);
    for (std::size_t j = n + 1; j-- > 0;) {
      std::uint64_t v;
      if (j > i) {
        // Old values from i on now sit behind the new key and the new value, so their ends grow by
        // both lengths; those before i, in the last branch, grow by the key length only.
        v = std::uint64_t{load(old_base + 4 * (j - 1))} + a + kl + vl;
      } else if (j == i) {
        v = value_at + a + kl + vl;
      } else {
        v = std::uint64_t{load(old_base + 4 * j)} + a + kl;
      }
      store(new_base + 4 * j, v);
    }
  }
  if (kv) {
    for (std::size_t j = n + 1; j-- > 0;) {
      std::uint64_t v;
      if (j > i) {
        v = std::uint64_t{load(4 + 4 * (j - 1))} + a + kl;
      } else if (j == i) {
        v = key_at + a + kl;
      } else {
        v = std::uint64_t{load(4 + 4 * j)} + a;
      }
      store(4 + 4 * j, v);
    }
  }
  detail::store_le<std::uint16_t>(page_.data() + 2, static_cast<std::uint16_t>(n + 1));
}

void LeafMutator::replace_value(std::size_t i, Bytes value) {
  const std::size_t n = count();
  KESTRUNE_ASSERT(i < n, "the replaced pair exists");
  KESTRUNE_ASSERT(!fixed_value_ || value.size() == *fixed_value_, "the value has the tree's value width");
  // All three positions are taken before the loop below changes the stored ends they come from.
  const std::size_t start = value_start(n, i), end = value_end(n, i), total = value_end(n, n - 1);
  KESTRUNE_ASSERT(start <= end && end <= total, "the leaf's values are in order");
  // Signed, since the new value may be shorter. If value 1 lies at 30 to 34 in a used length of 40
  // and gets 6 bytes, delta is 2: its end becomes 36 and the 6 bytes behind it move from 34 to 36.
  // With fixed widths delta is 0 and only the copy takes effect.
  const std::int64_t delta = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(end - start);
  KESTRUNE_ASSERT(static_cast<std::int64_t>(total) + delta <= static_cast<std::int64_t>(page_.size()),
                  "the used length plus the growth fits in the page");
  for (std::size_t j = i; j < n; ++j) update_value_end(j, delta);
  move(end, static_cast<std::size_t>(static_cast<std::int64_t>(end) + delta), total - end);
  if (!value.empty()) std::memcpy(page_.data() + start, value.data(), value.size());
}

// The reverse of insert(). Removing pair 1 from a page with key ends 22, 23 and value ends 26, 28
// gives a = 8, l = 1, m = 2; the remaining key end is 22 - 8 = 14 and the value end 26 - 9 = 17.
void LeafMutator::remove(std::size_t i) {
  const std::size_t n = count();
  KESTRUNE_ASSERT(i < n, "i < num_pairs");
  KESTRUNE_ASSERT(n > 1, "num_pairs > 1");
  const std::size_t kv = fixed_key_ ? 0 : 1, vv = fixed_value_ ? 0 : 1;
  const std::size_t a = 4 * kv + 4 * vv;
  const std::size_t ks = key_section(n);
  const std::size_t key_at = key_start(n, i), key_to = key_end(n, i);
  const std::size_t vs = key_end(n, n - 1);
  const std::size_t value_at = value_start(n, i), value_to = value_end(n, i);
  const std::size_t total = value_end(n, n - 1);
  KESTRUNE_ASSERT(ks <= key_at && key_at <= key_to && key_to <= vs && vs <= value_at && value_at <= value_to &&
                      value_to <= total,
                  "the leaf's sections are in order");
  const std::size_t l = key_to - key_at, m = value_to - value_at;

  // The arrays shrink first (walking up reads every old slot before it is overwritten); the sections
  // then close up towards the front.
  if (kv) {
    // Here the key ends go first, the other way round from insert(): the shrunken value array
    // starts on the old last key slot.
    for (std::size_t j = 0; j + 1 < n; ++j) {
      const std::size_t old = j < i ? j : j + 1;
      const std::size_t shrink = old < i ? a : a + l;
      const std::uint32_t v = load(4 + 4 * old);
      KESTRUNE_ASSERT(v >= shrink, "a key end lies after the arrays");
      store(4 + 4 * j, v - shrink);
    }
  }
  if (vv) {
    const std::size_t old_base = value_array(n), new_base = value_array(n - 1);
    for (std::size_t j = 0; j + 1 < n; ++j) {
      const std::size_t old = j < i ? j : j + 1;
      const std::size_t shrink = old < i ? a + l : a + l + m;
      const std::uint32_t v = load(old_base + 4 * old);
      KESTRUNE_ASSERT(v >= shrink, "a value end lies after the keys");
      store(new_base + 4 * j, v - shrink);
    }
  }
  // Front section first, as everything moves down. This move lands on the tail of the old arrays,
  // so both loops must have finished with them.
  move(ks, ks - a, key_at - ks);
  move(key_to, key_to - a - l, vs - key_to);
  move(vs, vs - a - l, value_at - vs);
  move(value_to, value_to - a - l - m, total - value_to);
  detail::store_le<std::uint16_t>(page_.data() + 2, static_cast<std::uint16_t>(n - 1));
}

// Changes one stored end and moves no bytes. The slot is found through the page's current count,
// so the count and the arrays must agree when this is called.
void LeafMutator::update_value_end(std::size_t i, std::int64_t delta) {
  if (fixed_value_) return;
  const std::size_t at = value_array(count()) + 4 * i;
  const std::int64_t v = static_cast<std::int64_t>(load(at)) + delta;
  KESTRUNE_ASSERT(v >= 0 && v <= std::numeric_limits<std::uint32_t>::max(), "a value end fits in a u32");
  store(at, static_cast<std::uint64_t>(v));
}

bool LeafMutator::value_fits_in_place(Bytes page, std::size_t i, std::optional<std::uint32_t> fixed_key,
                                      std::size_t new_length) noexcept {
  auto leaf = LeafAccessor::make(page, fixed_key, std::nullopt);
  if (!leaf) return false;
  auto total = leaf->total_length();
  if (!total) return false;
  std::size_t old_length = 0;
  if (i < leaf->num_pairs()) {
    auto r = leaf->entry_ranges(i);
    if (!r) return false;
    old_length = r->value_end - r->value_start;
  }
  // Signed, so a shorter value gives negative growth. With a 4096-byte page, 4000 bytes used and
  // an old value of 50, a new length of 146 grows by 96 and just fits; 147 does not.
  const std::int64_t growth = static_cast<std::int64_t>(new_length) - static_cast<std::int64_t>(old_length);
  return growth <= static_cast<std::int64_t>(page.size()) - static_cast<std::int64_t>(*total);
}

}  // namespace mosk::tree_store
