/*
 * Builds the table errors with their message texts, and converts to and from StorageError. A
 * storage failure is kept whole inside the TableError, so into_storage_error can hand it back
 * unchanged.
 */
#include "mosk/tree_store/table_error.h"

#include <fmt/format.h>

namespace mosk::tree_store {

TableError TableError::type_mismatch(const std::string& table, const StoredTypeName& key, const StoredTypeName& value) {
  return TableError(TableErrorKind::TableTypeMismatch, fmt::format("{} is of type Table<{}, {}>", table, key.name, value.name));
}

TableError TableError::is_multimap(const std::string& name) {
  return TableError(TableErrorKind::TableIsMultimap, name + " is a multimap table");
}

TableError TableError::is_not_multimap(const std::string& name) {
  return TableError(TableErrorKind::TableIsNotMultimap, name + " is not a multimap table");
}

TableError TableError::type_definition_changed(const StoredTypeName& name, std::uint32_t alignment,
                                               std::optional<std::uint32_t> width) {
  // A width of 8 prints as "Some(8)" and a variable width as "None".
  const std::string w = width ? fmt::format("Some({})", *width) : std::string("None");
  return TableError(TableErrorKind::TypeDefinitionChanged,
                    fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                                name.name, w, alignment));
}

TableError TableError::does_not_exist(const std::string& name) {
  return TableError(TableErrorKind::TableDoesNotExist, "Table '" + name + "' does not exist");
}

TableError TableError::exists(const std::string& name) {
  return TableError(TableErrorKind::TableExists, "Table '" + name + "' already exists");
}

TableError TableError::already_open(const std::string& name, const std::string& place) {
  return TableError(TableErrorKind::TableAlreadyOpen, "Table '" + name + "' already opened at: " + place);
}

TableError::TableError(StorageError storage)
    : KindedError(TableErrorKind::Storage, storage.message(), storage.where()), storage_(std::move(storage)) {}

StorageError TableError::into_storage_error(const std::string& prefix) const {
  // The prefix is ignored for a storage failure. Otherwise it leads the text, as in "Internal
  // corruption: Table 'x' does not exist".
  if (storage_) return *storage_;
  return StorageError::corrupted(prefix + ": " + message());
}

}  // namespace mosk::tree_store
