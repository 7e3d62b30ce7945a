/*
 * Keeps pages in memory between their users and the storage backend, clean ones in a sharded read
 * cache and changed ones in a write buffer under one mutex. Taking a page for writing moves it out
 * of the read cache and leaves a null entry in the write buffer until its holder gives it back,
 * which must happen before a flush. Flushing writes the changed pages, moves the ordinary ones to
 * the read cache and then syncs. Two byte counters shared by all paths steer eviction. A failed
 * backend read or write sets a lasting flag, after which further backend access is refused.
 */
#include "mosk/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/error/assert.h"
#include "platform/error/panic.h"

namespace mosk::tree_store::page_store {

CachedFile::CachedFile(std::unique_ptr<StorageBackend> file, std::uint64_t page_size, std::uint64_t cache_size)
    : file_(std::move(file)), write_buffer_(std::make_shared<WriteBuffer>()), page_size_(page_size),
      cache_size_(cache_size) {}

StorageError CachedFile::refusal() const noexcept {
  // Closing also sets the failure flag, so this second flag is what tells a closed file from a
  // broken one.
  return closed_.load(std::memory_order_acquire) ? StorageError::database_closed() : StorageError::previous_io();
}

StorageError CachedFile::failed(IoError err) noexcept {
  // Nothing here resets the flag. Once a write or sync has failed, what reached the file is
  // uncertain, so later calls are refused rather than built on it.
  io_failed_.store(true, std::memory_order_release);
  return StorageError::io(std::move(err));
}

Result<void, StorageError> CachedFile::backend_write(std::uint64_t offset, const PageBuffer& bytes) noexcept {
  if (io_failed()) return unexpected(refusal());
  if (auto r = file_->write(offset, bytes); !r) return unexpected(failed(std::move(r.error())));
  return {};
}

Result<void, StorageError> CachedFile::backend_write_gathered(
    std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) noexcept {
  if (io_failed()) return unexpected(refusal());
  if (auto r = file_->write_gathered(offset, parts); !r) return unexpected(failed(std::move(r.error())));
  return {};
}

Result<SharedBuffer, StorageError> CachedFile::read_uncached(std::uint64_t offset, std::uint64_t len) const noexcept {
  auto buffer = std::make_shared<PageBuffer>(len, 0);
  if (io_failed()) return unexpected(refusal());
  if (auto r = file_->read(offset, *buffer); !r) {
    // Reads are const, yet a failed one must also stop later calls, hence the cast.
    return unexpected(const_cast<CachedFile*>(this)->failed(std::move(r.error())));
  }
  return buffer;
}

// Goes straight to the backend, so changes still in the write buffer are not seen.
Result<void, StorageError> CachedFile::read_into(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept {
  if (io_failed()) return unexpected(refusal());
  if (auto r = file_->read(offset, out); !r) {
    return unexpected(const_cast<CachedFile*>(this)->failed(std::move(r.error())));
  }
  return {};
}

Result<SharedBuffer, StorageError> CachedFile::read_direct(std::uint64_t len) const noexcept {
  return read_uncached(0, len);
}

Result<std::uint64_t, StorageError> CachedFile::len() const noexcept {
  if (io_failed()) return unexpected(refusal());
  auto r = file_->len();
  if (!r) return unexpected(const_cast<CachedFile*>(this)->failed(std::move(r.error())));
  return *r;
}

void CachedFile::insert_read_cache(std::uint64_t offset, SharedBuffer buffer) noexcept {
  Shard& shard = read_cache_[offset % kShards];
  std::unique_lock lock(shard.lock);
  // Two readers that miss the same page both add its size before inserting. The second insertion
  // displaces the first buffer, and its size is taken off again here.
  if (auto displaced = shard.cache.insert(offset, std::move(buffer))) {
    read_cache_bytes_.fetch_sub((*displaced)->size());
  }
}

Result<SharedBuffer, StorageError> CachedFile::read(std::uint64_t offset, std::uint64_t len, PageHint hint) noexcept {
  // The write buffer has the newest bytes and must be asked first. `PageHint::Clean` skips it and
  // its mutex, so the caller must know that the page has no pending change.
  if (hint != PageHint::Clean) {
    std::lock_guard lock(write_buffer_->mutex);
    if (const SharedBuffer* hit = write_buffer_->cache.get(offset)) {
      KESTRUNE_ASSERT(*hit != nullptr, "a page is not read while a writer holds it");
      return *hit;
    }
  }
  Shard& shard = read_cache_[offset % kShards];
  {
    // Hits need only a shared lock, so readers of one shard do not block each other.
    std::shared_lock lock(shard.lock);
    if (const SharedBuffer* hit = shard.cache.get(offset)) return *hit;
  }
  // No lock is held during the file read, so a slow backend does not stall the shard.
  auto buffer = read_uncached(offset, len);
  if (!buffer) return buffer;
  const std::uint64_t previous = read_cache_bytes_.fetch_add(len);
  insert_read_cache(offset, *buffer);
  // Makes room only in the shard just used and only for as much as was added, so the total may
  // stay over the limit for a while. With a limit of 100, 90 cached, 5 buffered and 8 new, the sum
  // of 103 evicts at least 8 if the shard has them. The returned buffer stays valid even if it is
  // evicted here, as ownership is shared.
  if (len != 0 && previous + len + write_buffer_bytes_.load() > cache_size_) {
    std::unique_lock lock(shard.lock);
    std::uint64_t freed = 0;
    while (freed < len) {
      auto evicted = shard.cache.pop_lowest_priority();
      if (!evicted) break;
      freed += evicted->second->size();
    }
    read_cache_bytes_.fetch_sub(freed);
  }
  return buffer;
}

void CachedFile::evict_read_cache(std::uint64_t excess) noexcept {
  std::uint64_t freed = 0;
  // Each call starts at another shard, which spreads the evictions. It makes one round at most and
  // holds one shard lock at a time.
  const std::uint64_t start = eviction_cursor_.fetch_add(1);
  for (std::size_t i = 0; i < kShards && freed < excess; ++i) {
    Shard& shard = read_cache_[(start + i) % kShards];
    std::unique_lock lock(shard.lock);
    while (freed < excess) {
      auto evicted = shard.cache.pop_lowest_priority();
      if (!evicted) break;
      freed += evicted->second->size();
      read_cache_bytes_.fetch_sub(evicted->second->size());
    }
  }
}

Result<PageMut, StorageError> CachedFile::write(std::uint64_t offset, std::uint64_t len, bool overwrite) noexcept {
  KESTRUNE_ASSERT(offset % page_size_ == 0, "pages are written at page-aligned offsets");
  // A shard lock may be taken while this mutex is held, never the other way round; reversing the
  // order anywhere could deadlock.
  std::lock_guard lock(write_buffer_->mutex);
  auto& wb = write_buffer_->cache;
  SharedBuffer kept;
  {
    Shard& shard = read_cache_[offset % kShards];
    std::unique_lock shard_lock(shard.lock);
    // The clean copy has to leave the read cache, or readers could go on getting the old contents
    // after the change. Its buffer is kept to save a read from the file.
    if (auto cached = shard.cache.remove(offset)) {
      if ((*cached)->size() != len) {
        platform::error::panic(
            fmt::format("cache inconsistency {} != {} at offset {}", len, (*cached)->size(), offset));
      }
      read_cache_bytes_.fetch_sub(len);
      kept = std::move(*cached);
    }
  }
  // The page is already counted in the write buffer, so no bytes are added. Moving the buffer out
  // leaves null in the entry, which marks the page as held.
  if (SharedBuffer* held = wb.get_mut(offset)) {
    KESTRUNE_ASSERT(*held != nullptr, "a page is taken for writing only once at a time");
    return PageMut(write_buffer_, offset, std::move(*held));
  }

  const std::uint64_t total = write_buffer_bytes_.fetch_add(len) + len;
  // The write buffer may use half of the cache size. With a size of 100 and a total of 58, pages
  // are written out until at least 8 bytes are gone.
  if (total > cache_size_ / 2) {
    const std::uint64_t excess = total - cache_size_ / 2;
    std::uint64_t written = 0;
    std::size_t held_since_write = 0;
    while (written < excess) {
      auto entry = wb.pop_lowest_priority();
      if (!entry) break;
      // A page held by a writer has no buffer to write, so its entry goes back in. Seeing as many
      // held entries in a row as the buffer contains ends the loop, which could otherwise go round
      // forever.
      if (entry->second == nullptr) {
        wb.insert(entry->first, nullptr);
        if (++held_since_write >= wb.len()) break;
        continue;
      }
      if (auto r = backend_write(entry->first, *entry->second); !r) {
        // The unwritten page goes back so that its changes are not lost, and the bytes reserved
        // for the new page are released.
        wb.insert(entry->first, std::move(entry->second));
        write_buffer_bytes_.fetch_sub(len);
        return unexpected(std::move(r.error()));
      }
      write_buffer_bytes_.fetch_sub(entry->second->size());
      written += entry->second->size();
      held_since_write = 0;
    }
  }
  const std::uint64_t in_use = read_cache_bytes_.load() + write_buffer_bytes_.load();
  // Pending writes take precedence: whatever they push over the limit is evicted from the read
  // cache.
  if (in_use > cache_size_) evict_read_cache(in_use - cache_size_);

  SharedBuffer contents;
  if (kept) {
    // A cached copy is used even with `overwrite`, so a caller that asks for it may find old
    // contents instead of zeros and must fill the whole page.
    contents = std::move(kept);
  } else if (overwrite) {
    contents = std::make_shared<PageBuffer>(len, 0);
  } else {
    auto r = read_uncached(offset, len);
    if (!r) {
      // The entry is inserted only after the read has succeeded, so undoing the byte count is
      // enough here.
      write_buffer_bytes_.fetch_sub(len);
      return unexpected(std::move(r.error()));
    }
    contents = std::move(*r);
  }
  KESTRUNE_ASSERT(!wb.insert(offset, nullptr), "a new write-buffer entry is not there yet");
  wb.get_mut(offset);  // marks it
  return PageMut(write_buffer_, offset, std::move(contents));
}

Result<void, StorageError> CachedFile::flush_write_buffer() noexcept {
  std::lock_guard lock(write_buffer_->mutex);
  auto& wb = write_buffer_->cache;
  std::vector<std::pair<std::uint64_t, SharedBuffer>> pages;
  pages.reserve(wb.len());
  wb.for_each([&](std::uint64_t offset, SharedBuffer& buffer) {
    KESTRUNE_ASSERT(buffer != nullptr, "every page taken for writing is given back before a flush");
    // Shares the buffers and leaves the entries in place. If a write fails below, all changed
    // pages are still in the write buffer.
    pages.emplace_back(offset, buffer);
  });
  // In file order, adjacent pages handed over together: the sync that follows costs less the fewer
  // and the closer together the runs are. Nothing orders these writes among themselves.
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::span<const std::uint8_t>> run;
  for (std::size_t i = 0; i < pages.size();) {
    run.clear();
    const std::uint64_t start = pages[i].first;
    std::uint64_t end = start;
    // Extends the run while the next page starts where the last one ended. Pages at 0 (4096
    // bytes), 4096 (8192 bytes) and 12288 (4096 bytes) form one run, and a page at 20480 starts
    // another. The first test is true by construction, so the outer loop always advances.
    for (; i < pages.size() && pages[i].first == end; ++i) {
      run.emplace_back(pages[i].second->data(), pages[i].second->size());
      end += pages[i].second->size();
    }
    if (auto r = backend_write_gathered(start, run); !r) return r;
  }
  // Pages of one page size stay cached: the tree's working set, which the next transactions read
  // again. A larger page holds one large value that is seldom read soon after; keeping it would grow the
  // memory by every such value written, where letting it go here lets the next ones reuse its buffer.
  for (auto& [offset, buffer] : pages) {
    const std::uint64_t n = buffer->size();
    if (n > page_size_) continue;
    // Counts the size first and takes it back if it does not fit. Write-buffer bytes are left out
    // of the sum because they are about to drop to zero. Pages not kept can be read back from the
    // file.
    if (read_cache_bytes_.fetch_add(n) + n > cache_size_) {
      read_cache_bytes_.fetch_sub(n);
      break;
    }
    insert_read_cache(offset, std::move(buffer));
  }
  // Reached only when all runs were written. The mutex is still held, so a reader that checks the
  // write buffer finds a page there before this point, and in the read cache or the file after it.
  wb.clear();
  write_buffer_bytes_.store(0);
  return {};
}

Result<void, StorageError> CachedFile::flush() noexcept {
  // The sync must follow the writes, since it covers only what the backend has already been given.
  if (auto r = flush_write_buffer(); !r) return r;
  if (io_failed()) return unexpected(refusal());
  if (auto r = file_->sync_data(); !r) return unexpected(failed(std::move(r.error())));
  return {};
}

// Leaves the write buffer alone, so changed pages that were not flushed are not made durable by
// this call.
Result<void, StorageError> CachedFile::sync_data() noexcept {
  if (io_failed()) return unexpected(refusal());
  if (auto r = file_->sync_data(); !r) return unexpected(failed(std::move(r.error())));
  return {};
}

Result<void, StorageError> CachedFile::resize(std::uint64_t len) noexcept {
  // Growing keeps every cached page: each lies inside the old length and keeps its bytes. Only pages
  // reaching past a shorter end go (a later growth must read them back as zeros). Dropping them all
  // on every growth made the next transactions read their whole working set from the file again.
  if (io_failed()) {
    invalidate_cache_from(len);
    return unexpected(refusal());
  }
  // A growth (the usual case) needs no walk over the cache at all.
  if (auto current = file_->len(); !current || len < *current) invalidate_cache_from(len);
  if (auto r = file_->set_len(len); !r) return unexpected(failed(std::move(r.error())));
  return {};
}

void CachedFile::invalidate_cache(std::uint64_t offset, std::uint64_t len) noexcept {
  Shard& shard = read_cache_[offset % kShards];
  std::unique_lock lock(shard.lock);
  if (auto removed = shard.cache.remove(offset)) {
    KESTRUNE_ASSERT((*removed)->size() == len, "an invalidated page has the cached length");
    read_cache_bytes_.fetch_sub(len);
  }
}

void CachedFile::invalidate_cache_from(std::uint64_t end) noexcept {
  std::vector<std::uint64_t> beyond;
  for (Shard& shard : read_cache_) {
    std::unique_lock lock(shard.lock);
    beyond.clear();
    shard.cache.for_each([&](std::uint64_t offset, SharedBuffer& buffer) {
      // Tests the end of the page and not its start. With a new end of 12288, a page of 8192 bytes
      // at 8192 reaches 16384 and is dropped. Offsets are collected first so that the cache is not
      // changed while it is being walked.
      if (offset + buffer->size() > end) beyond.push_back(offset);
    });
    for (const std::uint64_t offset : beyond) {
      if (auto removed = shard.cache.remove(offset)) read_cache_bytes_.fetch_sub((*removed)->size());
    }
  }
}

void CachedFile::invalidate_cache_all() noexcept {
  // Covers the read cache only; pending writes remain and will still be flushed.
  for (Shard& shard : read_cache_) {
    std::unique_lock lock(shard.lock);
    while (auto evicted = shard.cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(evicted->second->size());
  }
}

void CachedFile::cancel_pending_write(std::uint64_t offset) noexcept {
  KESTRUNE_ASSERT(offset % page_size_ == 0, "pages are written at page-aligned offsets");
  std::lock_guard lock(write_buffer_->mutex);
  // Drops the changes without writing them, so the file keeps what it had at that offset. An
  // offset with no pending write is ignored.
  if (auto removed = write_buffer_->cache.remove(offset)) {
    KESTRUNE_ASSERT(*removed != nullptr, "a cancelled page is not held by a writer");
    write_buffer_bytes_.fetch_sub((*removed)->size());
  }
}

Result<void, StorageError> CachedFile::close() noexcept {
  // Set before the failure flag, so that a thread which sees that flag through an acquire load
  // also sees this one and reports the close. Pending writes are not flushed here; a caller that
  // wants them must flush first.
  closed_.store(true, std::memory_order_release);
  io_failed_.store(true, std::memory_order_release);
  if (auto r = file_->close(); !r) return unexpected(StorageError::io(std::move(r.error())));
  return {};
}

}  // namespace mosk::tree_store::page_store
