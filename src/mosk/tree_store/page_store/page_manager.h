#pragma once
// The engine's transactional page memory: it owns the cached file, the in-memory header and the
// allocators, records which pages the open write transaction allocated, and ends a write transaction
// with a commit through the two commit slots.
//
// Threads: readers on any thread call `get_page`, `get_data_root`, `get_system_root` and the
// transaction-id queries; everything else comes from the single write transaction's thread.
// Locks: the state mutex may be held while `allocated_since_commit`'s mutex and the cached file's locks
// are taken, never the reverse (allocation and commit both take the state first). Every function that
// holds a lock is noexcept: a failure inside a critical section stops the process, so no later caller
// can meet a lock whose previous holder left its state half-updated.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "mosk/error.h"
#include "mosk/storage_backend.h"
#include "mosk/tree_store/page_store/allocated_page_tracker.h"
#include "mosk/tree_store/page_store/allocator_state.h"
#include "mosk/tree_store/page_store/allocators.h"
#include "mosk/tree_store/page_store/cached_file.h"
#include "mosk/tree_store/page_store/header.h"
#include "mosk/tree_store/page_store/page.h"
#include "mosk/types.h"

namespace mosk::tree_store::page_store {

// How far a commit trims free space at the end of the file.
enum class ShrinkPolicy { Default, Maximum, Never };

class PageManager {
 public:
  // `header` must have passed `check_geometry`. Allocators start fresh for the header's layout.
  PageManager(std::unique_ptr<StorageBackend> file, DatabaseHeader header, std::uint64_t cache_size,
              bool needs_recovery);
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  // Reads a page. A page number that does not lie inside the file's layout (it came from a damaged
  // page or slot) is `Corrupted`; file errors as `CachedFile::read`.
  Result<PageRef, StorageError> get_page(const PageNumber& page, PageHint hint) noexcept;
  // Repair: the page's bytes straight from the file into `out` (resized to the page's length),
  // bypassing the caches. Errors as `get_page`.
  Result<void, StorageError> read_page_uncached(const PageNumber& page, std::vector<std::uint8_t>& out) noexcept;
  // Takes an uncommitted page for writing in place, with its current bytes.
  Result<PageMut, StorageError> get_page_mut(const PageNumber& page) noexcept;
  // A new page of the smallest order that holds `bytes`, growing the file when no region can serve
  // it. Its bytes are unspecified (zero unless a buffer was still cached). A failed growth sets
  // `needs_recovery`. Single pages are taken next-fit: the first free page after the previous single
  // page, below the free end of its region, else the lowest free one. So the pages of a commit lie
  // close together and the flush writes few, nearby runs (a durable sync of scattered pages costs
  // several times one of adjacent pages); the free end is used only when no hole is left.
  Result<PageMut, StorageError> allocate(std::size_t bytes, AllocatedPageTracker& tracker) noexcept;
  // Releases a page at once (for pages of the open write transaction).
  void free(const PageNumber& page, AllocatedPageTracker& tracker) noexcept;
  // Releases a page without touching `allocated_since_commit`.
  void release_page(const PageNumber& page, AllocatedPageTracker& tracker) noexcept;
  // Frees the page when the open write transaction allocated it; otherwise changes nothing.
  bool free_if_uncommitted(const PageNumber& page, AllocatedPageTracker& tracker) noexcept;
  bool uncommitted(const PageNumber& page) const noexcept;
  // Abort: gives every page allocated since the last commit back to its region and drops its bytes
  // from the read cache and the write buffer unwritten, so the allocators and the file are back at
  // the last commit. Requires `needs_recovery` clear (the state is not trusted otherwise).
  void rollback_uncommitted_writes() noexcept;

  std::optional<TreeRoot> get_data_root() const noexcept;
  std::optional<TreeRoot> get_system_root() const noexcept;
  std::uint32_t get_page_size() const noexcept { return page_size_; }

  // Makes the given roots the primary commit slot, durably. With `two_phase` the data pages and the
  // new slot are synced before the primary flips. Errors: `PreviousIo` when an earlier commit or
  // growth failed (`needs_recovery`); any file error, which sets `needs_recovery` and leaves the
  // in-memory header at the previous commit.
  Result<void, StorageError> commit(std::optional<TreeRoot> user_root, std::optional<TreeRoot> system_root,
                                    TransactionId transaction_id, bool two_phase, ShrinkPolicy policy) noexcept;
  // The header's bytes (with magic) into the write buffer; they reach the file at the next flush.
  Result<void, StorageError> write_header(const DatabaseHeader& header) noexcept;
  // Clears `recovery_required` durably and ends recovery.
  Result<void, StorageError> end_repair() noexcept;
  // Repair: the primary slot's trees failed verification, so the other slot becomes primary.
  void swap_primary_slot() noexcept;
  // Repair: every page of the header's layout free again; reachable pages are then marked allocated.
  void begin_repair() noexcept;
  // Sets `recovery_required` and makes it durable, so that a crash from now on leaves it on disk.
  Result<void, StorageError> mark_in_use() noexcept;
  // Clean close: writes out the buffer durably, then the header with `recovery_required` clear,
  // durably. A file that failed earlier is left untouched (`PreviousIo`/`DatabaseClosed`); on any
  // failure the flag stays set on disk.
  Result<void, StorageError> write_clean_header() noexcept;
  // Repair: marks a page reachable from a tree allocated. `Corrupted` when the page lies outside the
  // layout or is already (partly) allocated: a damaged file whose trees share a page or loop.
  Result<void, StorageError> mark_page_allocated(const PageNumber& page) noexcept;
  bool used_two_phase_commit() const noexcept;

  Result<TransactionId, StorageError> primary_transaction_id() const noexcept;
  // Every commit is durable, so this is the primary slot's id.
  Result<TransactionId, StorageError> last_committed_transaction_id() const noexcept;

  // Whether the saved state in `table` belongs to the last commit. A transaction-id entry that is not
  // 8 bytes long counts as invalid, so that open repairs.
  Result<bool, StorageError> is_valid_allocator_state(AllocatorStateTable& table) noexcept;
  // Inserts zero-filled placeholders of the current serialised lengths (every region, the tracker),
  // then the transaction id. Returns the region count the placeholders were sized for.
  Result<std::uint32_t, StorageError> reserve_allocator_state(AllocatorStateTable& table, TransactionId id) noexcept;
  // Overwrites the placeholders with the allocators' current bytes. False (nothing wrong, try again)
  // when the layout changed its region count or a placeholder is now too short. Unless `policy` is
  // `Never`, the end of the file is trimmed first, so that the saved state is the layout the commit
  // leaves; the next `commit` then truncates the file (and should be given `Never`).
  Result<bool, StorageError> try_save_allocator_state(AllocatorStateTable& table, std::uint32_t regions,
                                                      ShrinkPolicy policy = ShrinkPolicy::Never) noexcept;
  // Replaces the allocators by saved ones read from `table` (open's quick path). `Corrupted` when the
  // records are missing or do not fit the layout.
  Result<void, StorageError> load_allocator_state(AllocatorStateTable& table) noexcept;

  // Whether no page of `page`'s block lies in a free block of its region's allocator (false for a page
  // outside the layout). Open's quick path checks with it that the loaded state holds what the trees use.
  bool is_allocated(const PageNumber& page) const noexcept;
  // `Corrupted` unless the page lies inside the file's current layout.
  Result<void, StorageError> check_page_in_file(const PageNumber& p) const noexcept;
  bool needs_recovery() const noexcept { return needs_recovery_.load(); }
  void clear_needs_recovery() noexcept { needs_recovery_.store(false); }
  // A commit failed part-way: the in-memory state no longer matches any commit, so no further commit
  // may run until the database is reopened.
  void set_needs_recovery() noexcept { needs_recovery_.store(true); }
  CachedFile& storage() noexcept { return storage_; }
  DatabaseHeader header() const noexcept;
  DatabaseLayout layout() const noexcept;
  // Copy of the allocators (tests and diagnostics).
  Allocators allocators() const noexcept;

 private:
  // Where the next-fit search for a single page starts.
  struct Cursor {
    std::uint32_t region = 0;
    std::uint32_t page_index = 0;
  };
  struct State {
    DatabaseHeader header;
    Allocators allocators;
    std::optional<Cursor> cursor;            // none: lowest free page first
    std::optional<Cursor> committed_cursor;  // the cursor as the last commit left it (rollback)
  };

  std::uint64_t page_offset(const PageNumber& p) const noexcept;
  Result<void, StorageError> grow(State& state, std::uint8_t order) noexcept;
  std::optional<PageNumber> allocate_next_fit(State& state) noexcept;
  bool shrink(State& state, ShrinkPolicy policy) noexcept;
  void publish_layout(const DatabaseLayout& layout) noexcept { layout_len_.store(layout.len()); }

  CachedFile storage_;
  mutable std::mutex state_mutex_;
  State state_;
  mutable std::mutex allocated_mutex_;
  std::unordered_set<PageNumber, PageNumberHash> allocated_since_commit_;
  std::uint64_t region_size_;
  std::uint64_t region_header_bytes_;
  std::uint32_t page_size_;
  std::uint32_t region_max_pages_;
  std::atomic<bool> needs_recovery_;
  // A shrink applied before the commit (by saving the allocator state) whose truncation is still due.
  bool truncate_pending_ = false;  // guarded by state_mutex_
  // Length of the current layout, for bounds checks of page numbers without taking the state lock.
  std::atomic<std::uint64_t> layout_len_;
};

// Saves the allocator state at a durable commit: reserves placeholders, lets the transaction store its
// freed-page lists (which may allocate), then overwrites the placeholders in place; when the layout
// moved under it, empties the table and tries again.
// `policy` is the commit's shrink policy, applied before the state is taken.
template <class StoreFreedLists>
Result<void, StorageError> store_allocator_state(PageManager& pages, AllocatorStateTable& table, TransactionId id,
                                                 StoreFreedLists&& store_freed_lists,
                                                 ShrinkPolicy policy = ShrinkPolicy::Never) {
  for (;;) {
    auto regions = pages.reserve_allocator_state(table, id);
    if (!regions) return unexpected(std::move(regions.error()));
    if (auto r = store_freed_lists(); !r) return unexpected(std::move(r.error()));
    auto saved = pages.try_save_allocator_state(table, *regions, policy);
    if (!saved) return unexpected(std::move(saved.error()));
    if (*saved) return {};
    if (auto r = table.clear(); !r) return unexpected(std::move(r.error()));
  }
}

}  // namespace mosk::tree_store::page_store
