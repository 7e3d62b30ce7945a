#pragma once
// Persistent savepoints: earlier committed states of the user tables that the file keeps alive, stored
// in the system tables "persistent_savepoints" (savepoint id → record) and "next_savepoint_id" (the
// single next id). This engine creates, restores and deletes none; an open loads the ones a file holds
// and honours them until the database closes: each counts as a reader of its transaction, so no page
// its state uses is reused. Record layout in docs/formats/mosk.md.
//
// A stored record of the wrong length or layout is `Corrupted`, never a stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mosk/error.h"
#include "mosk/transaction_tracker.h"
#include "mosk/tree_store/key_order.h"
#include "mosk/tree_store/page_store/header.h"
#include "mosk/tree_store/table_definition.h"
#include "mosk/tree_store/write_transaction.h"
#include "mosk/types.h"

namespace mosk::tree_store {

inline const std::string kPersistentSavepoints = "persistent_savepoints";
inline const std::string kNextSavepointId = "next_savepoint_id";

// A savepoint as loaded from its record. Dropping it changes nothing in the tracker.
struct Savepoint {
  static constexpr std::uint8_t kVersion = 3;
  static constexpr std::size_t kStoredLen = 50;

  SavepointId savepoint_id;
  TransactionId transaction_id;
  std::optional<page_store::TreeRoot> user_root;
  std::shared_ptr<TransactionTracker> tracker;

  std::vector<std::uint8_t> encode() const;
  // `Corrupted` unless exactly 50 bytes, version 3 and a root-present byte of 0 or 1.
  static Result<Savepoint, StorageError> decode(Bytes stored, std::shared_ptr<TransactionTracker> tracker);
};

enum class SavepointErrorKind { Missing, Storage };

class SavepointError : public platform::error::KindedError<SavepointErrorKind> {
 public:
  static SavepointError missing(SavepointId id, Location where = Location::current());
  SavepointError(StorageError storage);  // NOLINT: a StorageError converts implicitly
  const StorageError* storage() const noexcept { return storage_ ? &*storage_ : nullptr; }

 private:
  SavepointError(SavepointErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), where) {}
  std::optional<StorageError> storage_;
};

// The definitions the two tables are created with.
TableDefinition next_savepoint_id_table_definition();
TableDefinition persistent_savepoints_table_definition();

// Each runs inside `txn` under its system-table lock and opens its table like any system table (a
// missing one is created in the transaction; another shape is `Corrupted`).
// The stored next savepoint id; none when the table is empty.
Result<std::optional<SavepointId>, StorageError> read_next_savepoint_id(WriteTransaction& txn);
// The ids of every persistent savepoint, ascending.
Result<std::vector<SavepointId>, StorageError> list_persistent_savepoints(WriteTransaction& txn);
// The savepoint stored under `id`, with the transaction's tracker; `Missing` when there is none.
Result<Savepoint, SavepointError> get_persistent_savepoint(WriteTransaction& txn, SavepointId id);

// Open's last step: in a write transaction that is aborted afterwards (so the file gains no table),
// restores the tracker's savepoint counter and registers every persistent savepoint as valid.
Result<void, StorageError> load_persistent_savepoints(std::shared_ptr<page_store::PageManager> pages,
                                                      std::shared_ptr<TransactionTracker> tracker);

}  // namespace mosk::tree_store
