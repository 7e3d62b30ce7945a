#pragma once
// The one error a tree walk gives for a page whose bytes cannot be what the tree expects there:
// "DB corrupted: Page <number> <what>". Damaged stored data is an error value, never a stop.

#include <fmt/format.h>

#include "mosk/error.h"
#include "mosk/tree_store/page_store/page_number.h"

namespace mosk::tree_store::detail {

inline StorageError damaged_page(const page_store::PageNumber& page, const char* what,
                                 platform::error::Location where = platform::error::Location::current()) {
  return StorageError::corrupted(fmt::format("Page {} {}", page.to_string(), what), where);
}

}  // namespace mosk::tree_store::detail
