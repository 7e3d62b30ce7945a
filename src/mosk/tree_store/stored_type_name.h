#pragma once
// The name of a key or value type as a table definition stores it: one byte holding the
// classification plus 1, then the name's UTF-8 bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mosk/tree_store/key_order.h"

namespace mosk::tree_store {

struct StoredTypeName {
  std::string name;
  std::uint8_t classification = 1;  // 0 internal, 1 user-defined; 2 accepted on decoding

  // A user-defined (classification 1) name.
  static StoredTypeName make(std::string name) { return StoredTypeName{std::move(name), 1}; }
  // The engine's raw-bytes type, "&[u8]" with classification 0.
  static StoredTypeName bytes_type() { return StoredTypeName{"&[u8]", 0}; }
  // None for an empty record, a first byte outside 1..3 or a name that is not UTF-8.
  static std::optional<StoredTypeName> decode(Bytes stored);
  std::vector<std::uint8_t> to_bytes() const;

  friend bool operator==(const StoredTypeName&, const StoredTypeName&) = default;
};

}  // namespace mosk::tree_store
