/*
 * Recomputes the checksum of a tree page from its raw bytes. The page's own header and offset
 * tables say where its used bytes end, and the range from 0 to that end is hashed. Those fields
 * come from the page being verified, so each is bounds-checked before use, and a bad one becomes a
 * `Corrupted` error instead of a read outside the page.
 */
#include "mosk/tree_store/tree_checksums.h"

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "mosk/tree_store/damaged_page.h"
#include "mosk/tree_store/leaf_accessor.h"

namespace mosk::tree_store {

using page_store::Checksum;
using page_store::PageNumber;

namespace {

StorageError corrupted_page(const char* kind, const PageNumber& number, const std::string& what) {
  return StorageError::corrupted(fmt::format("{} page {} corrupted. {}", kind, number.to_string(), what));
}

// The u32 at `at`, when it lies wholly inside the page.
std::optional<std::size_t> offset_at(Bytes page, std::size_t at) {
  // The first test keeps the unsigned subtraction from wrapping; the last offset accepted is
  // `page.size() - 4`.
  if (at > page.size() || page.size() - at < 4) return std::nullopt;
  return mosk::detail::load_le<std::uint32_t>(page.data() + at);
}

Result<Checksum, StorageError> hash_used(Bytes page, std::size_t end, const char* kind, const PageNumber& number) {
  // An end equal to the page size is valid: the page is full and has no free tail.
  if (end > page.size()) {
    const std::string what = fmt::format("Last offset {} beyond end of data {}", end, page.size());
    return unexpected(corrupted_page(kind, number, what));
  }
  return page_store::xxh3_hash128(page.first(end));
}

}  // namespace

Result<Checksum, StorageError> leaf_page_checksum(Bytes page, const PageNumber& number, const TreeSpec& spec) {
  if (page.size() < 4) return unexpected(damaged_page(number, "is shorter than its header"));
  const std::size_t n = mosk::detail::load_le<std::uint16_t>(page.data() + 2);
  if (n == 0) return unexpected(corrupted_page("Leaf", number, "Number of pairs is zero"));
  const auto last_offset = [&](std::size_t at) -> Result<std::size_t, StorageError> {
    auto v = offset_at(page, at);
    if (!v) return unexpected(corrupted_page("Leaf", number, fmt::format("Couldn't find offset for pair {}", n - 1)));
    return *v;
  };
  std::size_t end;
  if (spec.fixed_value) {
    std::size_t keys_end;
    if (spec.fixed_key) {
      keys_end = 4 + n * static_cast<std::size_t>(*spec.fixed_key);
    } else {
      // Key ends are u32s starting at byte 4, so the last lies at 4 + 4 * (n - 1) = 4 * n; for 3
      // pairs, byte 12.
      auto k = last_offset(4 * n);
      if (!k) return unexpected(std::move(k.error()));
      keys_end = *k;
    }
    end = keys_end + n * static_cast<std::size_t>(*spec.fixed_value);
  } else {
    // Value ends follow the key ends, which exist only for variable-width keys. With 3 pairs the
    // last value end is at byte 12 for fixed keys, at byte 24 otherwise.
    auto v = last_offset(spec.fixed_key ? 4 + 4 * (n - 1) : 4 + 4 * (2 * n - 1));
    if (!v) return unexpected(std::move(v.error()));
    end = *v;
  }
  return hash_used(page, end, "Leaf", number);
}

Result<Checksum, StorageError> branch_page_checksum(Bytes page, const PageNumber& number, const TreeSpec& spec) {
  if (page.size() < 4) return unexpected(damaged_page(number, "is shorter than its header"));
  const std::size_t n = mosk::detail::load_le<std::uint16_t>(page.data() + 2);
  if (n == 0) return unexpected(corrupted_page("Branch", number, "Number of keys is zero"));
  std::size_t end;
  if (spec.fixed_key) {
    end = 32 + n * (static_cast<std::size_t>(*spec.fixed_key) + 24);
  } else {
    // Key ends start after 32 + 24 * n bytes, and the last is 4 * (n - 1) further. With 2 keys
    // they lie at 80 and 84, and 84 is read.
    auto v = offset_at(page, 28 + 28 * n);
    if (!v) return unexpected(corrupted_page("Branch", number, fmt::format("Can't find offset for key {}", n - 1)));
    end = *v;
  }
  return hash_used(page, end, "Branch", number);
}

Result<Checksum, StorageError> tree_page_checksum(Bytes page, const PageNumber& number, const TreeSpec& spec) {
  if (!page.empty() && page[0] == kPageTypeLeaf) return leaf_page_checksum(page, number, spec);
  if (!page.empty() && page[0] == kPageTypeBranch) return branch_page_checksum(page, number, spec);
  return unexpected(damaged_page(number, "is not a tree page"));
}

}  // namespace mosk::tree_store
