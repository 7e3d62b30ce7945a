#include "mosk/tree_store/branch_accessor.h"

#include "mosk/little_endian.h"

namespace mosk::tree_store {

using page_store::PageNumber;

Result<BranchAccessor, StorageError> BranchAccessor::make(Bytes page, std::optional<std::uint32_t> fixed_key) {
  if (page.size() < 4) return unexpected(StorageError::corrupted("Branch page shorter than its header"));
  const std::size_t k = detail::load_le<std::uint16_t>(page.data() + 2);
  if (24 * k + 32 > page.size()) return unexpected(StorageError::corrupted("Branch page children exceed the page"));
  return BranchAccessor(page, fixed_key, k);
}

std::optional<std::size_t> BranchAccessor::key_end(std::size_t i) const noexcept {
  std::size_t end;
  if (fixed_key_) {
    end = key_section_start() + static_cast<std::size_t>(*fixed_key_) * (i + 1);
  } else {
    const std::size_t at = 24 * k_ + 32 + 4 * i;
    if (at + 4 > page_.size()) return std::nullopt;
    end = detail::load_le<std::uint32_t>(page_.data() + at);
  }
  if (end > page_.size()) return std::nullopt;
  return end;
}

std::optional<Bytes> BranchAccessor::key(std::size_t i) const noexcept {
  if (i >= k_) return std::nullopt;
  const std::size_t section = key_section_start();
  if (section > page_.size()) return std::nullopt;
  std::size_t start = section;
  if (i > 0) {
    auto prev = key_end(i - 1);
    if (!prev) return std::nullopt;
    start = *prev;
  }
  auto end = key_end(i);
  if (!end || start < section || *end < start) return std::nullopt;
  return page_.subspan(start, *end - start);
}

std::optional<PageNumber> BranchAccessor::child_page(std::size_t c) const noexcept {
  if (c > k_) return std::nullopt;
  return PageNumber::from_le(detail::load_le<std::uint64_t>(page_.data() + 8 + 16 * (k_ + 1) + 8 * c));
}

page_store::Checksum BranchAccessor::child_checksum(std::size_t c) const noexcept {
  return c > k_ ? 0 : page_store::load_checksum(page_.data() + 8 + 16 * c);
}

std::optional<std::size_t> BranchAccessor::total_length() const noexcept {
  if (k_ == 0) return std::nullopt;
  if (!key(k_ - 1)) return std::nullopt;
  return key_end(k_ - 1);
}

Result<std::pair<std::size_t, PageNumber>, StorageError> BranchAccessor::child_for_key(Bytes query,
                                                                                      KeyOrder order) const {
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
  return std::pair{lo, *child_page(lo)};
}

}  // namespace mosk::tree_store
