#include "trellane/tree_geometry.h"

#include <algorithm>
#include <bit>

namespace trellane {

std::uint64_t TreeGeometry::units() const {
  const std::uint64_t u = unit_bytes();
  return std::max<std::uint64_t>(size / u + (size % u != 0 ? 1 : 0), 1);
}

std::uint64_t TreeGeometry::filled_size() const {
  const std::uint64_t half = units() / 2 + units() % 2;
  return 2 * half - 1;
}

TreeNode TreeGeometry::root() const {
  const std::uint64_t half = units() / 2 + units() % 2;
  return {std::bit_ceil(half) - 1};
}

TreeNode TreeGeometry::right_descendant(TreeNode c) const {
  const std::uint64_t f = filled_size();
  while (c.value >= f && c.level() > 0) c = c.left_child();
  return c;
}

std::uint64_t TreeGeometry::end_byte(TreeNode n) const {
  // Units far past the end could overflow the byte count; only the minimum with the size matters.
  const std::uint64_t end_unit = n.end_unit();
  if (end_unit > size / unit_bytes() + 1) return size;
  return std::min(size, end_unit * unit_bytes());
}

}  // namespace trellane
