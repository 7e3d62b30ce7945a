#pragma once
// The catalogue's record of one table: its kind, entry count, root, key and value widths, alignments
// and stored type names. Byte layout in docs/formats/mosk-btree.md.

#include <cstdint>
#include <optional>
#include <vector>

#include "mosk/error.h"
#include "mosk/tree_store/stored_type_name.h"
#include "mosk/tree_store/table_error.h"
#include "mosk/tree_store/page_store/header.h"

namespace mosk::tree_store {

enum class TableKind : std::uint8_t { Table = 3, Multimap = 4 };

struct TableDefinition {
  TableKind kind = TableKind::Table;
  std::uint64_t table_length = 0;
  std::optional<page_store::TreeRoot> root;
  std::optional<std::uint32_t> fixed_key_width;
  std::optional<std::uint32_t> fixed_value_width;
  std::uint32_t key_alignment = 1;
  std::uint32_t value_alignment = 1;
  StoredTypeName key_type;
  StoredTypeName value_type;

  std::vector<std::uint8_t> encode() const;
  // A record read from the file. `Corrupted` for a truncated record, a kind other than 3 or 4 (1 and 2
  // are an older layout this engine refuses) or a type name that does not decode.
  static Result<TableDefinition, StorageError> decode(Bytes stored);
  // The stored kind must be `requested` and both alignments 1.
  Result<void, TableError> check_kind_and_alignment(TableKind requested, const std::string& name) const;
  // A stored record against the types a typed open asks for: the key and value type names must be
  // equal (`TableTypeMismatch`), then the fixed key and value widths (`TypeDefinitionChanged`).
  Result<void, TableError> check_types(const TableDefinition& requested, const std::string& name) const;

  friend bool operator==(const TableDefinition&, const TableDefinition&) = default;
};

}  // namespace mosk::tree_store
