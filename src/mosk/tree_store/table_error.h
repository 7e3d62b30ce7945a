#pragma once
// Errors of the table catalogue: opening a table whose stored definition does not match, a table that
// is missing, present or already open, or a storage failure underneath.

#include <optional>
#include <string>

#include "mosk/error.h"
#include "mosk/tree_store/stored_type_name.h"

namespace mosk::tree_store {

enum class TableErrorKind {
  TableTypeMismatch,
  TableIsMultimap,
  TableIsNotMultimap,
  TypeDefinitionChanged,
  TableDoesNotExist,
  TableExists,
  TableAlreadyOpen,
  Storage,
};

class TableError : public platform::error::KindedError<TableErrorKind> {
 public:
  static TableError type_mismatch(const std::string& table, const StoredTypeName& key, const StoredTypeName& value);
  static TableError is_multimap(const std::string& name);
  static TableError is_not_multimap(const std::string& name);
  static TableError type_definition_changed(const StoredTypeName& name, std::uint32_t alignment,
                                            std::optional<std::uint32_t> width);
  static TableError does_not_exist(const std::string& name);
  static TableError exists(const std::string& name);
  static TableError already_open(const std::string& name, const std::string& place);
  TableError(StorageError storage);  // NOLINT: a StorageError converts implicitly

  const StorageError* storage() const noexcept { return storage_ ? &*storage_ : nullptr; }
  // Where a table must exist in a known shape: `Storage` passes its error on; anything else is
  // `Corrupted` "{prefix}: {message}".
  StorageError into_storage_error(const std::string& prefix = "Internal corruption") const;

 private:
  TableError(TableErrorKind kind, std::string message, Location where = Location::current())
      : KindedError(kind, std::move(message), where) {}
  std::optional<StorageError> storage_;
};

}  // namespace mosk::tree_store
