/*
 * Formats a page address as text: region 2, index 5, order 0 gives "r2.5/0".
 */
#include "mosk/tree_store/page_store/page_number.h"

#include <fmt/format.h>

namespace mosk::tree_store::page_store {

std::string PageNumber::to_string() const { return fmt::format("r{}.{}/{}", region, page_index, page_order); }

}  // namespace mosk::tree_store::page_store
