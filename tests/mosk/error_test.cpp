/*
 * Pins the exact wording, kind and debug form of the engine's errors, so a change to any text a
 * caller may see shows up as a failure. Storage errors are built directly and also wrapped in
 * database and transaction errors, where the inner text must come through without a prefix.
 */
#include "mosk/error.h"

#include <gtest/gtest.h>

#include "mosk/types.h"

namespace mosk {
namespace {

TEST(MoskErrors, TextsAreTheEnginesSentences) {
  using platform::error::IoKind;
  // Each pair is the produced text, then the expected one. The length 3221225473 is 3 * 1024^3 +
  // 1, one byte over the 3GiB limit that its message names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {StorageError::corrupted("Both commit slots are corrupted").message(),
       "DB corrupted: Both commit slots are corrupted"},
      {StorageError::value_too_large(3221225473ULL).message(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StorageError::io(IoError(IoKind::Other, "disk on fire")).message(), "I/O error: disk on fire"},
      {StorageError::previous_io().message(), "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError::database_closed().message(), "Database has been closed"},
      {DatabaseError(StorageError::database_closed()).message(), "Database has been closed"},
      {DatabaseError::already_open().message(), "Database already open. Cannot acquire lock."},
      {DatabaseError::repair_aborted().message(), "Database repair aborted."},
      {DatabaseError::upgrade_required(2).message(),
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {DatabaseError::transaction_in_progress().message(),
       "A transaction is still in progress. Operation cannot be performed."},
      {TransactionError::read_transaction_still_in_use().message(), "Transaction still in use"},
      {TransactionError(StorageError::previous_io()).message(),
       "Previous I/O error occurred. Please close and re-open the database."},
  };
  // EXPECT rather than ASSERT, so one run lists every text that differs.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(MoskErrors, WrappedStorageErrorKeepsKindAndDebugForm) {
  const DatabaseError e(StorageError::corrupted("x"));
  EXPECT_EQ(e.kind(), DatabaseErrorKind::Storage);
  // Must stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(e.storage(), nullptr);
  EXPECT_EQ(e.storage()->kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(e.debug(), "Storage(Corrupted(\"x\"))");
  EXPECT_EQ(DatabaseError::upgrade_required(1).debug(), "UpgradeRequired(1)");
  // Unwraps the transaction error to the storage error inside it, with the kind unchanged.
  EXPECT_EQ(expect_storage_error(TransactionError(StorageError::previous_io())).kind(), StorageErrorKind::PreviousIo);
  // The message takes the file and line from the location and leaves out the function name "f".
  const auto poisoned = StorageError::lock_poisoned(Location{"engine.cpp", 42, "f"});
  EXPECT_EQ(poisoned.message(), "Poisoned internal lock: engine.cpp:42");
  EXPECT_EQ(TransactionId{7}.debug(), "TransactionId(7)");
  // Passing true selects the multi-line form, with the value indented by four spaces and followed
  // by a comma.
  EXPECT_EQ(TransactionId{7}.debug(true), "TransactionId(\n    7,\n)");
}

}  // namespace
}  // namespace mosk
