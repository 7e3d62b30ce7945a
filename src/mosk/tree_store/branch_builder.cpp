/*
 * Collects child references and key spans in memory, then lays them out as one or two branch
 * pages. Callers push children and keys so that there is one child more than keys, and then
 * consume the builder through build, build_split or finish_delete. Both page-producing paths go
 * through write_page, which copies a run of keys and the children around them. Because keys are
 * held as spans, the memory behind them must stay valid until that copy is done.
 */
#include "mosk/tree_store/branch_builder.h"

#include <algorithm>
#include <mutex>

#include "mosk/little_endian.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

using page_store::Checksum;
using page_store::PageMut;
using page_store::PageNumber;

BranchBuilder::BranchBuilder(page_store::PageManager& pages, page_store::AllocatedPages& allocated,
                             std::size_t capacity, std::optional<std::uint32_t> fixed_key)
    : pages_(pages), allocated_(allocated), fixed_key_(fixed_key) {
  // Checked before the reserve below, where capacity - 1 would wrap around for zero.
  KESTRUNE_ASSERT(capacity >= 1, "a branch builder has room for a child");
  children_.reserve(capacity);
  keys_.reserve(capacity - 1);
}

void BranchBuilder::push_child(PageNumber page, Checksum checksum) { children_.push_back({page, checksum}); }

void BranchBuilder::push_key(Bytes key) {
  KESTRUNE_ASSERT(!fixed_key_ || key.size() == *fixed_key_, "a key has the tree's fixed key width");
  keys_.push_back(key);
  key_bytes_ += key.size();
}

void BranchBuilder::replace_child(std::size_t i, PageNumber page, Checksum checksum) {
  KESTRUNE_ASSERT(i < children_.size(), "a replaced child exists");
  children_[i] = {page, checksum};
}

Result<void, StorageError> BranchBuilder::push_all_from(const BranchAccessor& branch) {
  for (std::size_t c = 0; c < branch.child_count(); ++c) push_child(*branch.child_page(c), branch.child_checksum(c));
  for (std::size_t i = 0; i < branch.num_keys(); ++i) {
    auto key = branch.key(i);
    if (!key) return unexpected(StorageError::corrupted("Branch page has a key outside the page"));
    // Tested here because push_key asserts the same width: a bad page then yields an error instead
    // of a failed assertion.
    if (fixed_key_ && key->size() != *fixed_key_) {
      return unexpected(StorageError::corrupted("Branch page has a key of the wrong width"));
    }
    push_key(*key);
  }
  return {};
}

// Writes keys first_key to first_key + k - 1 and the k + 1 children starting at the same index.
// The caller holds the allocation mutex, as the tracker is passed to the page manager here.
Result<PageMut, StorageError> BranchBuilder::write_page(std::size_t first_key, std::size_t k) {
  KESTRUNE_ASSERT(k > 0, "num_keys > 0");
  KESTRUNE_ASSERT(k <= 0xFFFF, "a branch page holds at most 65535 keys");
  std::size_t keys = 0;
  for (std::size_t i = first_key; i < first_key + k; ++i) keys += keys_[i].size();
  const std::size_t size = bytes_for(k, keys);
  KESTRUNE_ASSERT(size <= UINT32_MAX, "branch offsets fit in u32");
  auto page = pages_.allocate(size, allocated_.tracker);
  if (!page) return page;
  auto out = page->bytes_mut();
  out[0] = kPageTypeBranch;
  detail::store_le<std::uint16_t>(out.data() + 2, static_cast<std::uint16_t>(k));
  for (std::size_t c = 0; c <= k; ++c) {
    const ChildRef& child = children_[first_key + c];
    page_store::store_checksum(child.checksum, out.data() + 8 + 16 * c);
    detail::store_le<std::uint64_t>(out.data() + 8 + 16 * (k + 1) + 8 * c, child.page.to_le());
  }
  // For two variable-width keys of 3 and 5 bytes, checksums start at 8, page numbers at 56, end
  // offsets at 80 and keys at 88. The stored ends are 91 and 96, and 96 is also what bytes_for
  // gives.
  const std::size_t key_section = 24 * k + 32 + (fixed_key_ ? 0 : 4 * k);
  std::size_t at = key_section;
  for (std::size_t i = 0; i < k; ++i) {
    const Bytes key = keys_[first_key + i];
    std::copy(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += key.size();
    // Stored after the advance, so it is the key's end, counted from the start of the page.
    if (!fixed_key_) detail::store_le<std::uint32_t>(out.data() + 24 * k + 32 + 4 * i, static_cast<std::uint32_t>(at));
  }
  KESTRUNE_ASSERT(at == size, "a branch page is written completely");
  return page;
}

Result<PageMut, StorageError> BranchBuilder::build() && {
  KESTRUNE_ASSERT(children_.size() == keys_.size() + 1, "a branch has one child more than keys");
  std::lock_guard lock(allocated_.mutex);
  return write_page(0, keys_.size());
}

Result<std::tuple<PageMut, Bytes, PageMut>, StorageError> BranchBuilder::build_split() && {
  KESTRUNE_ASSERT(children_.size() == keys_.size() + 1, "a branch has one child more than keys");
  KESTRUNE_ASSERT(keys_.size() >= 3, "self.keys.len() >= 3");
  // With five keys m is 2: the left page gets keys 0 and 1 with children 0 to 2, the right page
  // keys 3 and 4 with children 3 to 5, and key 2 is returned. Three keys is the least that leaves
  // one on each side. The returned key is still a span into the pushed memory.
  const std::size_t m = keys_.size() / 2;
  std::lock_guard lock(allocated_.mutex);
  auto left = write_page(0, m);
  if (!left) return unexpected(std::move(left.error()));
  auto right = write_page(m + 1, keys_.size() - m - 1);
  if (!right) return unexpected(std::move(right.error()));
  return std::tuple{std::move(*left), keys_[m], std::move(*right)};
}

UnderfullBranch BranchBuilder::into_owned_parts() && {
  UnderfullBranch parts;
  parts.children = std::move(children_);
  // Copies the bytes, so the parts no longer depend on the pages the keys were read from.
  for (const Bytes k : keys_) parts.keys.emplace_back(k.begin(), k.end());
  return parts;
}

Result<std::variant<Rewritten, UnderfullBranch, OnlyChild>, StorageError> BranchBuilder::finish_delete(
    std::uint32_t page_size) && {
  // Must come before build, which cannot write a page without keys.
  if (children_.size() == 1 && keys_.empty()) return OnlyChild{children_[0]};
  // The division rounds down: for 4096 the limit is 1365, so 1364 bytes are handed back as parts
  // and 1365 are written.
  if (required_bytes() < page_size / 3) return std::move(*this).into_owned_parts();
  auto page = std::move(*this).build();
  if (!page) return unexpected(std::move(page.error()));
  return Rewritten{{page->page_number(), kPendingChecksum}};
}

}  // namespace mosk::tree_store
