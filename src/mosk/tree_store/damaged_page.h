#pragma once
// The one error a tree walk gives for a page whose bytes cannot be what the tree expects there:
// "DB corrupted: Page <number> <what>". Damaged stored data is an error value, never a stop.

#include <cstddef>

#include <fmt/format.h>

#include "mosk/error.h"
#include "mosk/tree_store/page_store/page_number.h"

namespace mosk::tree_store {

// No tree this engine writes comes near this many levels (a leaf of one page holds at least two
// pairs, a branch at least two children); a deeper path can only come from a damaged file, where a
// child number may even point back up the tree.
inline constexpr std::size_t kMaxTreeDepth = 64;

inline StorageError too_deep(platform::error::Location where = platform::error::Location::current()) {
  return StorageError::corrupted("Tree is deeper than any tree this engine writes", where);
}

inline StorageError damaged_page(const page_store::PageNumber& page, const char* what,
                                 platform::error::Location where = platform::error::Location::current()) {
  return StorageError::corrupted(fmt::format("Page {} {}", page.to_string(), what), where);
}

}  // namespace mosk::tree_store
