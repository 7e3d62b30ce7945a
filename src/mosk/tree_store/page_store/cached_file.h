#pragma once
// The file with its caches: a sharded read cache of recently read or flushed pages, and a write buffer
// of pages taken for writing until a flush writes them out. Both share one byte budget. It also carries
// the file's failure state: after the first failed file operation every later one is refused with
// `PreviousIo` (`DatabaseClosed` once the database was closed), without touching the file.
//
// Threads: any thread may `read`; only the single writer calls `write`, `flush*`, `resize`,
// `cancel_pending_write`. Locks: the write-buffer mutex may be held while one shard lock is taken,
// never the reverse. Every function that holds a lock is noexcept, so a failure inside a critical
// section stops the process instead of leaving a half-updated map behind an unlocked mutex.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <shared_mutex>

#include "mosk/error.h"
#include "mosk/storage_backend.h"
#include "mosk/tree_store/page_store/lru_cache.h"
#include "mosk/tree_store/page_store/page.h"

namespace mosk::tree_store::page_store {

class CachedFile {
 public:
  static constexpr std::size_t kShards = 131;

  // `page_size`: offsets given to `write` are multiples of it; `cache_size`: the byte budget.
  CachedFile(std::unique_ptr<StorageBackend> file, std::uint64_t page_size, std::uint64_t cache_size);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // The bytes of offset..offset+len: from the write buffer (unless `Clean`), the read cache or the file.
  // Reading a page whose `PageMut` is alive with hint `None` stops the program.
  Result<SharedBuffer, StorageError> read(std::uint64_t offset, std::uint64_t len, PageHint hint) noexcept;
  // A fresh buffer from the file, bypassing both caches.
  Result<SharedBuffer, StorageError> read_uncached(std::uint64_t offset, std::uint64_t len) const noexcept;
  // Fills `out` from the file at `offset`, bypassing both caches (the repair walk, which reads each
  // page once into buffers it reuses).
  Result<void, StorageError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept;
  // The first `len` bytes of the file, bypassing both caches (header reads at open).
  Result<SharedBuffer, StorageError> read_direct(std::uint64_t len) const noexcept;
  // Takes the range for writing. With `overwrite` its current contents are not read (a new page: zero
  // bytes unless cached). At most one `PageMut` per offset may live.
  Result<PageMut, StorageError> write(std::uint64_t offset, std::uint64_t len, bool overwrite) noexcept;
  // Writes every buffered page to the file (no durability barrier); every `PageMut` must be dropped.
  // The written pages of one page size move to the read cache while the budget allows; larger ones
  // (a single large value each) are let go and read from the file when next asked for.
  Result<void, StorageError> flush_write_buffer() noexcept;
  // `flush_write_buffer`, then the backend's `sync_data`.
  Result<void, StorageError> flush() noexcept;
  // The backend's `sync_data` alone: what already reached the file (writes, length changes) becomes
  // durable; the write buffer is left as it is.
  Result<void, StorageError> sync_data() noexcept;
  // Sets the file length; cached pages that reach past `len` are dropped first, the others stay.
  Result<void, StorageError> resize(std::uint64_t len) noexcept;
  Result<std::uint64_t, StorageError> len() const noexcept;
  void invalidate_cache(std::uint64_t offset, std::uint64_t len) noexcept;
  void invalidate_cache_all() noexcept;
  // Drops the cached pages that reach past byte `end`.
  void invalidate_cache_from(std::uint64_t end) noexcept;
  // Drops a buffered page without writing it.
  void cancel_pending_write(std::uint64_t offset) noexcept;
  // Marks the file closed and failed, then closes the backend (releasing its lock).
  Result<void, StorageError> close() noexcept;

  bool io_failed() const noexcept { return io_failed_.load(std::memory_order_acquire); }
  // The error a failed file answers with: `DatabaseClosed` once closed, else `PreviousIo`.
  StorageError refusal() const noexcept;
  // Records a failure that happened outside (so later accesses are refused).
  void set_io_failed() noexcept { io_failed_.store(true, std::memory_order_release); }
  std::uint64_t read_cache_bytes() const noexcept { return read_cache_bytes_.load(); }
  std::uint64_t write_buffer_bytes() const noexcept { return write_buffer_bytes_.load(); }

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    LruMap<SharedBuffer> cache;
  };

  StorageError failed(IoError err) noexcept;
  Result<void, StorageError> backend_write(std::uint64_t offset, const PageBuffer& bytes) noexcept;
  Result<void, StorageError> backend_write_gathered(std::uint64_t offset,
                                                    std::span<const std::span<const std::uint8_t>> parts) noexcept;
  void insert_read_cache(std::uint64_t offset, SharedBuffer buffer) noexcept;
  void evict_read_cache(std::uint64_t excess) noexcept;

  std::array<Shard, kShards> read_cache_;
  std::unique_ptr<StorageBackend> file_;
  std::atomic<bool> io_failed_{false};
  std::atomic<bool> closed_{false};
  std::shared_ptr<WriteBuffer> write_buffer_;
  std::uint64_t page_size_;
  std::atomic<std::uint64_t> read_cache_bytes_{0};
  std::atomic<std::uint64_t> write_buffer_bytes_{0};
  std::uint64_t cache_size_;
  std::atomic<std::uint64_t> eviction_cursor_{0};
};

}  // namespace mosk::tree_store::page_store
