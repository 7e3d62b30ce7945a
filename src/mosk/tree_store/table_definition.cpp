/*
 * Turns a catalogue record into bytes and back, and compares a stored record with what an open
 * asks for. The record is a fixed 64-byte head followed by the key type name and the value type
 * name, and encode and decode must agree on every offset. After decode, check_kind_and_alignment
 * covers the kind and alignments, while check_types covers the names and widths, so a typed open
 * needs both.
 */
#include "mosk/tree_store/table_definition.h"

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

using detail::load_le;
using detail::store_le;

std::vector<std::uint8_t> TableDefinition::encode() const {
  const auto key_name = key_type.to_bytes();
  const auto value_name = value_type.to_bytes();
  KESTRUNE_ASSERT(key_name.size() <= UINT32_MAX, "a stored type name's length fits in u32");
  std::vector<std::uint8_t> out(64, 0);
  out[0] = static_cast<std::uint8_t>(kind);
  store_le<std::uint64_t>(&out[1], table_length);
  if (root) {
    // Byte 9 says whether a root is present. Without one, bytes 10 to 41 stay zero, so the later
    // fields keep their offsets.
    out[9] = 1;
    store_le<std::uint64_t>(&out[10], root->page_number.to_le());
    page_store::store_checksum(root->checksum, &out[18]);
    store_le<std::uint64_t>(&out[34], root->length);
  }
  if (fixed_key_width) {
    out[42] = 1;
    store_le<std::uint32_t>(&out[43], *fixed_key_width);
  }
  if (fixed_value_width) {
    out[47] = 1;
    store_le<std::uint32_t>(&out[48], *fixed_value_width);
  }
  store_le<std::uint32_t>(&out[52], key_alignment);
  store_le<std::uint32_t>(&out[56], value_alignment);
  // Only the key name's length is stored, because the value name runs to the end of the record.
  // With a 10-byte key name, the value name starts at 74.
  store_le<std::uint32_t>(&out[60], static_cast<std::uint32_t>(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

Result<TableDefinition, StorageError> TableDefinition::decode(Bytes b) {
  auto bad = [](const std::string& what) { return unexpected(StorageError::corrupted("Table definition " + what)); };
  // This must come before any indexing. It also keeps `b.size() - 64` below from wrapping around.
  if (b.size() < 64) return bad("is truncated");
  if (b[0] == 1 || b[0] == 2) return bad("has an older layout this engine does not read");
  if (b[0] != 3 && b[0] != 4) return bad(fmt::format("has an unknown kind {}", b[0]));
  TableDefinition d;
  d.kind = static_cast<TableKind>(b[0]);
  d.table_length = load_le<std::uint64_t>(&b[1]);
  if (b[9] != 0) {
    d.root = page_store::TreeRoot{page_store::PageNumber::from_le(load_le<std::uint64_t>(&b[10])),
                                  page_store::load_checksum(&b[18]), load_le<std::uint64_t>(&b[34])};
  }
  if (b[42] != 0) d.fixed_key_width = load_le<std::uint32_t>(&b[43]);
  if (b[47] != 0) d.fixed_value_width = load_le<std::uint32_t>(&b[48]);
  d.key_alignment = load_le<std::uint32_t>(&b[52]);
  d.value_alignment = load_le<std::uint32_t>(&b[56]);
  const std::uint64_t key_len = load_le<std::uint32_t>(&b[60]);
  // A 100-byte record leaves 36 bytes for names, so a key length of 36 passes and 37 is refused
  // before subspan could run past the end.
  if (key_len > b.size() - 64) return bad("has a key type name past its end");
  auto key = StoredTypeName::decode(b.subspan(64, key_len));
  auto value = StoredTypeName::decode(b.subspan(64 + key_len));
  if (!key || !value) return bad("has a type name that does not decode");
  d.key_type = std::move(*key);
  d.value_type = std::move(*value);
  return d;
}

Result<void, TableError> TableDefinition::check_kind_and_alignment(TableKind requested, const std::string& name) const {
  if (kind != requested) {
    // The error tells what is stored, not what was asked for.
    return unexpected(kind == TableKind::Multimap ? TableError::is_multimap(name) : TableError::is_not_multimap(name));
  }
  if (key_alignment != 1) return unexpected(TableError::type_definition_changed(key_type, key_alignment, fixed_key_width));
  if (value_alignment != 1) {
    return unexpected(TableError::type_definition_changed(value_type, value_alignment, fixed_value_width));
  }
  return {};
}

Result<void, TableError> TableDefinition::check_types(const TableDefinition& requested, const std::string& name) const {
  if (key_type != requested.key_type || value_type != requested.value_type) {
    return unexpected(TableError::type_mismatch(name, key_type, value_type));
  }
  if (fixed_key_width != requested.fixed_key_width) {
    // Pairs the requested type's name with the stored width: stored 8 against requested 16 reports
    // width 8.
    return unexpected(TableError::type_definition_changed(requested.key_type, key_alignment, fixed_key_width));
  }
  if (fixed_value_width != requested.fixed_value_width) {
    return unexpected(TableError::type_definition_changed(requested.value_type, value_alignment, fixed_value_width));
  }
  return {};
}

}  // namespace mosk::tree_store
