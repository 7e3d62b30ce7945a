/*
 * Converts type names to and from their stored bytes, rejecting malformed records.
 */
#include "mosk/tree_store/stored_type_name.h"

namespace mosk::tree_store {

std::optional<StoredTypeName> StoredTypeName::decode(Bytes stored) {
  // Emptiness is tested before the first byte is read.
  if (stored.empty() || stored[0] < 1 || stored[0] > 3) return std::nullopt;
  const Bytes name = stored.subspan(1);
  // The table-name order accepts exactly the valid UTF-8 strings.
  if (!table_name_order(name, {})) return std::nullopt;
  return StoredTypeName{std::string(name.begin(), name.end()), static_cast<std::uint8_t>(stored[0] - 1)};
}

// The name "&[u8]" with classification 0 becomes 01 26 5B 75 38 5D, which decode turns back into
// the same pair.
std::vector<std::uint8_t> StoredTypeName::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(name.size() + 1);
  out.push_back(static_cast<std::uint8_t>(classification + 1));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

}  // namespace mosk::tree_store
