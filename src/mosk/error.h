#pragma once
// The engine's error values.
//
// `StorageError` is the common core: every failure of a page read or write, of the file or of a stored
// record that does not hold together. `DatabaseError` is what opening returns and `TransactionError` what
// beginning a transaction returns; their `Storage` variants wrap a `StorageError` unchanged and show its
// text. `message()` is the text users see; `debug()` is the variant name with its fields.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace mosk {

using platform::error::IoError;
using platform::error::Location;
template <class T, class E>
using Result = platform::error::Result<T, E>;
using platform::error::unexpected;

enum class StorageErrorKind { Corrupted, ValueTooLarge, Io, PreviousIo, DatabaseClosed, LockPoisoned };

// The largest value a tree accepts, in bytes (3 GiB).
inline constexpr std::uint64_t kMaxValueLength = 3ULL << 30;

class StorageError : public platform::error::KindedError<StorageErrorKind> {
 public:
  // "DB corrupted: {detail}".
  static StorageError corrupted(std::string detail, Location where = Location::current());
  static StorageError value_too_large(std::uint64_t length, Location where = Location::current());
  // "I/O error: {io}", with `io` kept as the cause.
  static StorageError io(IoError io, Location where = Location::current());
  static StorageError previous_io(Location where = Location::current());
  static StorageError database_closed(Location where = Location::current());
  // `lock_site` is where the poisoned lock was found.
  static StorageError lock_poisoned(Location lock_site);

  // The text given to `corrupted`, or empty.
  const std::string& detail() const noexcept { return detail_; }
  // The length given to `value_too_large`, or 0.
  std::uint64_t length() const noexcept { return length_; }
  // The wrapped I/O error of an `Io` error, or null.
  const IoError* io_error() const noexcept;

  std::string debug() const;

  // Refusals after an earlier failure or after close: nothing further can succeed until reopening.
  bool is_sticky_refusal() const noexcept {
    return kind() == StorageErrorKind::PreviousIo || kind() == StorageErrorKind::DatabaseClosed;
  }

 private:
  StorageError(StorageErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), where) {}
  std::string detail_;
  std::uint64_t length_ = 0;
};

enum class DatabaseErrorKind { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, TransactionInProgress, Storage };

// The file format version this engine reads and writes.
inline constexpr std::uint8_t kFileFormatVersion = 3;

class DatabaseError : public platform::error::KindedError<DatabaseErrorKind> {
 public:
  static DatabaseError already_open(Location where = Location::current());
  static DatabaseError repair_aborted(Location where = Location::current());
  static DatabaseError upgrade_required(std::uint8_t version, Location where = Location::current());
  static DatabaseError transaction_in_progress(Location where = Location::current());
  // Shows the storage error's own text.
  DatabaseError(StorageError storage);  // NOLINT: a StorageError converts implicitly

  // The version byte of `UpgradeRequired`, else 0.
  std::uint8_t version() const noexcept { return version_; }
  // The wrapped error of `Storage`, else null.
  const StorageError* storage() const noexcept { return storage_ ? &*storage_ : nullptr; }
  std::string debug() const;

 private:
  DatabaseError(DatabaseErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), where) {}
  std::uint8_t version_ = 0;
  std::optional<StorageError> storage_;
};

enum class TransactionErrorKind { Storage, ReadTransactionStillInUse };

class TransactionError : public platform::error::KindedError<TransactionErrorKind> {
 public:
  TransactionError(StorageError storage);  // NOLINT: a StorageError converts implicitly
  static TransactionError read_transaction_still_in_use(Location where = Location::current());

  const StorageError* storage() const noexcept { return storage_ ? &*storage_ : nullptr; }
  std::string debug() const;

 private:
  TransactionError(TransactionErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), where) {}
  std::optional<StorageError> storage_;
};

// The storage error inside a transaction error. Only for places where `ReadTransactionStillInUse`
// cannot arise; meeting it there is a broken invariant.
StorageError expect_storage_error(TransactionError err);

}  // namespace mosk
