#pragma once
// An open database file: opening (creating a new file, deciding after an unclean shutdown which commit
// slot to trust, restoring the page allocators quickly from their saved state or by a full repair) and
// closing.
//
// Every open leaves `recovery_required` set in the header on disk; only a clean close clears it, after
// a last commit that saves the allocator state. A process that dies in between leaves the flag set, so
// the next open recovers: it rebuilds the allocators from every tree the trusted commit slot reaches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "mosk/error.h"
#include "mosk/storage_backend.h"
#include "mosk/transaction_tracker.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "mosk/tree_store/read_transaction.h"
#include "mosk/tree_store/write_transaction.h"

namespace mosk {

// What the repair callback sees. `progress` is the fraction of the repair done (0.0, 0.3, 0.6, 0.9);
// setting `aborted` makes the open fail with `RepairAborted` once the callback returns.
struct RepairProgress {
  double progress = 0.0;
  bool aborted = false;
};

using RepairCallback = std::function<void(RepairProgress&)>;

// The default repair callback: does nothing.
void ignore_repair_progress(RepairProgress&);

class Database {
 public:
  Database(std::shared_ptr<tree_store::page_store::PageManager> pages, std::shared_ptr<TransactionTracker> tracker)
      : page_manager_(std::move(pages)), transaction_tracker_(std::move(tracker)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes: a last quick-repair commit (so the next open can load the allocators), then, unless the
  // file or a commit failed, the header with `recovery_required` cleared; finally the backend is
  // closed, which releases the file lock. Failures are not reported; they leave the flag set on disk,
  // and the next open recovers. Transactions still alive afterwards fail with `DatabaseClosed` at
  // their next file access.
  ~Database();

  Result<std::unique_ptr<tree_store::WriteTransaction>, StorageError> begin_write() const {
    return tree_store::begin_write_transaction(page_manager_, transaction_tracker_);
  }
  Result<tree_store::ReadTransaction, StorageError> begin_read() const {
    return tree_store::begin_read_transaction(page_manager_, transaction_tracker_);
  }

  const std::shared_ptr<tree_store::page_store::PageManager>& page_manager() const noexcept { return page_manager_; }
  const std::shared_ptr<TransactionTracker>& transaction_tracker() const noexcept { return transaction_tracker_; }

 private:
  std::shared_ptr<tree_store::page_store::PageManager> page_manager_;
  std::shared_ptr<TransactionTracker> transaction_tracker_;
};

// The size a new file's regions get when the caller asks for none (capped at 2^20 pages).
inline constexpr std::uint64_t kDefaultRegionSize = 4ULL << 30;

// Opens the database in `backend` (already opened and locked). `page_size`: a power of two of at least
// 320 bytes (anything else is a programming error); `region_size`: a power of two, for new files only;
// `cache_size`: the page cache's byte budget.
//
// An empty file is created when `allow_initialize` is set, and so is a file whose creation was cut
// short: exactly the header a creation writes before the magic, or a new file's length of zero bytes.
// A header of zeros over anything else (a database whose first sector was wiped) is `Corrupted`, never
// initialised; any other file without the magic, and any file shorter than 9 bytes, is `Io` "invalid
// data". Errors as `DatabaseError`; on every failure the backend is dropped, which releases its lock.
Result<std::unique_ptr<Database>, DatabaseError> open_database(std::unique_ptr<StorageBackend> backend,
                                                              bool allow_initialize, std::uint32_t page_size,
                                                              std::optional<std::uint64_t> region_size,
                                                              std::uint64_t cache_size,
                                                              const RepairCallback& repair_callback = ignore_repair_progress);

}  // namespace mosk
