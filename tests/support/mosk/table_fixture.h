#pragma once
// Table fixtures shared by the catalogue and transaction tests: a definition of the shape their trees
// have (variable keys and values) and keys that sort in the order of their numbers.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mosk/tree_store/stored_type_name.h"
#include "mosk/tree_store/table_definition.h"

namespace support::mosk {

inline ::mosk::tree_store::TableDefinition fresh_table(
    ::mosk::tree_store::TableKind kind = ::mosk::tree_store::TableKind::Table, std::uint32_t key_alignment = 1) {
  ::mosk::tree_store::TableDefinition d;
  d.kind = kind;
  d.key_alignment = key_alignment;
  d.key_type = ::mosk::tree_store::StoredTypeName::make("Key");
  d.value_type = ::mosk::tree_store::StoredTypeName::make("Value");
  return d;
}

// "key-000042" for 42: byte order equals numeric order for 0 <= i < 10^6.
inline std::vector<std::uint8_t> numbered_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key-%06d", i);
  return std::vector<std::uint8_t>(buf, buf + std::char_traits<char>::length(buf));
}

}  // namespace support::mosk
