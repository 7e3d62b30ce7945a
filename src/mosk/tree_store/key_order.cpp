/*
 * Supplies the key comparisons that tree searches call through a function pointer. Fixed-size ids
 * are checked for length and compared as integers, while names are checked as UTF-8 and then
 * compared bytewise. A comparison that rejects a key's form returns none instead of an order.
 */
#include "mosk/tree_store/key_order.h"

#include <algorithm>

#include "mosk/little_endian.h"
#include "mosk/tree_store/page_store/allocator_state.h"

namespace mosk::tree_store {

namespace {
bool valid_utf8(Bytes s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The bound is tested before the byte is read, so a sequence cut off by the end of input is
      // rejected.
      if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // min[n] is the smallest code point that needs n continuation bytes, so overlong forms fail:
    // C0 80 decodes to 0, below 0x80.
    const std::uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

std::optional<std::strong_ordering> bytewise_order(Bytes query, Bytes stored) {
  return bytewise_compare(query, stored) <=> 0;
}

std::optional<std::strong_ordering> table_name_order(Bytes query, Bytes stored) {
  if (!valid_utf8(query) || !valid_utf8(stored)) return std::nullopt;
  return bytewise_order(query, stored);
}

std::optional<std::strong_ordering> transaction_id_with_pagination_order(Bytes query, Bytes stored) {
  if (query.size() != 16 || stored.size() != 16) return std::nullopt;
  using detail::load_le;
  // The numbers must be decoded because their low byte comes first: 256 starts 00 01 and would
  // sort bytewise before 1, which starts 01 00.
  if (auto c = load_le<std::uint64_t>(query.data()) <=> load_le<std::uint64_t>(stored.data()); c != 0) return c;
  return load_le<std::uint64_t>(query.data() + 8) <=> load_le<std::uint64_t>(stored.data() + 8);
}

std::optional<std::strong_ordering> savepoint_id_order(Bytes query, Bytes stored) {
  if (query.size() != 8 || stored.size() != 8) return std::nullopt;
  return detail::load_le<std::uint64_t>(query.data()) <=> detail::load_le<std::uint64_t>(stored.data());
}

std::optional<std::strong_ordering> unit_order(Bytes, Bytes) { return std::strong_ordering::equal; }

std::optional<std::strong_ordering> allocator_state_key_order(Bytes query, Bytes stored) {
  return page_store::AllocatorStateKey::compare(query, stored);
}

}  // namespace mosk::tree_store
