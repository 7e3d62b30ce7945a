/*
 * Builds the engine's error values. Each factory fixes the kind, formats the message users see and
 * keeps the fields that `debug()` later prints. Storage errors form the inner layer: database and
 * transaction errors copy the message and location out of one, then keep the whole error and pass
 * on its cause, so the original failure can still be inspected through the wrapper.
 */
#include "mosk/error.h"

#include <fmt/format.h>

#include "platform/error/assert.h"

namespace mosk {

namespace {
// The `{:?}` format adds the quotes and escapes what is inside, so a detail holding a quote or a
// newline still prints as one unambiguous token.
std::string quoted(const std::string& s) { return fmt::format("{:?}", s); }
}  // namespace

StorageError StorageError::corrupted(std::string detail, Location where) {
  // The message is built from `detail` first, because the next statement moves the text away.
  StorageError e(StorageErrorKind::Corrupted, "DB corrupted: " + detail, where);
  e.detail_ = std::move(detail);
  return e;
}

// The limit is shown in whole GiB: 3 << 30 shifted right by 30 prints as 3. The length is printed
// in bytes.
StorageError StorageError::value_too_large(std::uint64_t length, Location where) {
  StorageError e(StorageErrorKind::ValueTooLarge,
                 fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", length,
                             kMaxValueLength >> 30),
                 where);
  e.length_ = length;
  return e;
}

StorageError StorageError::io(IoError io, Location where) {
  StorageError e(StorageErrorKind::Io, "I/O error: " + io.message(), where);
  // Moving `io` must come after its message has been read. `io_error()` finds it again through the
  // cause, so no separate field is needed.
  e.set_cause(std::move(io));
  return e;
}

StorageError StorageError::previous_io(Location where) {
  return StorageError(StorageErrorKind::PreviousIo,
                      "Previous I/O error occurred. Please close and re-open the database.", where);
}

StorageError StorageError::database_closed(Location where) {
  return StorageError(StorageErrorKind::DatabaseClosed, "Database has been closed", where);
}

// The site serves as the error's own location as well as part of the text, which is why `debug()`
// can print it from `where()`.
StorageError StorageError::lock_poisoned(Location lock_site) {
  return StorageError(StorageErrorKind::LockPoisoned,
                      fmt::format("Poisoned internal lock: {}:{}", lock_site.file, lock_site.line), lock_site);
}

// A `dynamic_cast` of a null pointer yields null, so errors without a cause need no check of their
// own.
const IoError* StorageError::io_error() const noexcept { return dynamic_cast<const IoError*>(cause()); }

std::string StorageError::debug() const {
  switch (kind()) {
    case StorageErrorKind::Corrupted:
      return "Corrupted(" + quoted(detail_) + ")";
    case StorageErrorKind::ValueTooLarge:
      return fmt::format("ValueTooLarge({})", length_);
    case StorageErrorKind::Io:
      return "Io(" + quoted(io_error() ? io_error()->message() : std::string()) + ")";
    case StorageErrorKind::PreviousIo:
      return "PreviousIo";
    case StorageErrorKind::DatabaseClosed:
      return "DatabaseClosed";
    case StorageErrorKind::LockPoisoned:
      return fmt::format("LockPoisoned({}:{})", where().file, where().line);
  }
  // Reached only if the kind holds a value outside the enumeration. Leaving out a `default` lets
  // the compiler warn when a new kind has no case.
  return "?";
}

DatabaseError DatabaseError::already_open(Location where) {
  return DatabaseError(DatabaseErrorKind::DatabaseAlreadyOpen, "Database already open. Cannot acquire lock.", where);
}

DatabaseError DatabaseError::repair_aborted(Location where) {
  return DatabaseError(DatabaseErrorKind::RepairAborted, "Database repair aborted.", where);
}

DatabaseError DatabaseError::upgrade_required(std::uint8_t version, Location where) {
  DatabaseError e(DatabaseErrorKind::UpgradeRequired,
                  fmt::format("Manual upgrade required. Expected file format version {}, but file is version {}",
                              kFileFormatVersion, version),
                  where);
  e.version_ = version;
  return e;
}

DatabaseError DatabaseError::transaction_in_progress(Location where) {
  return DatabaseError(DatabaseErrorKind::TransactionInProgress,
                       "A transaction is still in progress. Operation cannot be performed.", where);
}

// The base class is initialised before `storage_`, so the message and location are read before the
// move. The body must use `storage_`, since the parameter has been moved from by then.
DatabaseError::DatabaseError(StorageError storage)
    : KindedError(DatabaseErrorKind::Storage, storage.message(), storage.where()), storage_(std::move(storage)) {
  if (storage_->cause() != nullptr) set_shared_cause(storage_->shared_cause());
}

std::string DatabaseError::debug() const {
  switch (kind()) {
    case DatabaseErrorKind::DatabaseAlreadyOpen:
      return "DatabaseAlreadyOpen";
    case DatabaseErrorKind::RepairAborted:
      return "RepairAborted";
    case DatabaseErrorKind::UpgradeRequired:
      return fmt::format("UpgradeRequired({})", version_);
    case DatabaseErrorKind::TransactionInProgress:
      return "TransactionInProgress";
    case DatabaseErrorKind::Storage:
      // Nests the inner form, for example `Storage(PreviousIo)`. Only the converting constructor
      // produces this kind, and it fills `storage_`, so the dereference holds.
      return "Storage(" + storage_->debug() + ")";
  }
  return "?";
}

TransactionError::TransactionError(StorageError storage)
    : KindedError(TransactionErrorKind::Storage, storage.message(), storage.where()), storage_(std::move(storage)) {
  if (storage_->cause() != nullptr) set_shared_cause(storage_->shared_cause());
}

TransactionError TransactionError::read_transaction_still_in_use(Location where) {
  return TransactionError(TransactionErrorKind::ReadTransactionStillInUse, "Transaction still in use", where);
}

std::string TransactionError::debug() const {
  if (kind() == TransactionErrorKind::Storage) return "Storage(" + storage_->debug() + ")";
  return "ReadTransactionStillInUse";
}

StorageError expect_storage_error(TransactionError err) {
  KESTRUNE_ASSERT(err.storage() != nullptr, "a transaction error met here wraps a storage error");
  // Returns a copy, as `err` is a local that ends with the call.
  return *err.storage();
}

}  // namespace mosk
