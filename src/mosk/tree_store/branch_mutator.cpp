/*
 * Overwrites one child's checksum and page number inside an existing branch page, finding both
 * slots from the key count stored there.
 */
#include "mosk/tree_store/branch_mutator.h"

#include "mosk/little_endian.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

BranchMutator::BranchMutator(std::span<std::uint8_t> page) : page_(page) {
  KESTRUNE_ASSERT(!page_.empty() && page_[0] == kPageTypeBranch, "a branch editor is made over a branch page");
}

void BranchMutator::write_child_page(std::size_t c, const page_store::PageNumber& page,
                                     page_store::Checksum checksum) {
  KESTRUNE_ASSERT(page_.size() >= 4, "a branch page holds its header");
  const std::size_t k = detail::load_le<std::uint16_t>(page_.data() + 2);
  KESTRUNE_ASSERT(c <= k, "the child index is at most the key count");
  KESTRUNE_ASSERT(32 + 24 * k <= page_.size(), "the child arrays lie inside the page");
  // The page number array follows all k + 1 checksums. With k = 3 and c = 1, the checksum goes to
  // byte 24 and the page number to byte 80.
  page_store::store_checksum(checksum, page_.data() + 8 + 16 * c);
  detail::store_le<std::uint64_t>(page_.data() + 8 + 16 * (k + 1) + 8 * c, page.to_le());
}

}  // namespace mosk::tree_store
