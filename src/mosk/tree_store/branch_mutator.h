#pragma once
// Edits a branch page where it lies: re-points one child after that child was rewritten. Only for
// pages the open write transaction allocated and that the caller alone holds.

#include <cstdint>
#include <span>

#include "mosk/tree_store/page_store/page_number.h"
#include "mosk/tree_store/page_store/xxh3.h"

namespace mosk::tree_store {

class BranchMutator {
 public:
  // `page` must start with the branch type byte.
  explicit BranchMutator(std::span<std::uint8_t> page);

  // Stores child c's page number and checksum; c must be at most the key count. Nothing else changes.
  void write_child_page(std::size_t c, const page_store::PageNumber& page, page_store::Checksum checksum);

 private:
  std::span<std::uint8_t> page_;
};

}  // namespace mosk::tree_store
