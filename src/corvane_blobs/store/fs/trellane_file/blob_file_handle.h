#pragma once
// The one shared handle of a blob hash: a watched cell over its `BlobStorage`. Every published change
// raises the version by 2 under the write lock and, after the lock is released, calls every watcher
// registered since the previous change (each once). Readers take the read lock for one operation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "corvane_blobs/util/bytes.h"
#include "corvane_blobs/store/fs/trellane_file/blob_storage.h"
#include "corvane_blobs/store/fs/trellane_file/block_buffers.h"

namespace corvane_blobs::store::fs::trellane_file {

class BlobFileHandle {
 public:
  BlobFileHandle() = default;
  BlobFileHandle(const BlobFileHandle&) = delete;
  BlobFileHandle& operator=(const BlobFileHandle&) = delete;

  // Initial "initial", Loading "loading", Poisoned "poisoned storage" (kind other); Absent: not found.
  IoResult<std::uint64_t> current_size() const;
  IoResult<api::blobs::Bitfield> bitfield() const;

  // Exactly `len` data bytes at `offset`, for the verified export. Complete data in memory is a slice of
  // the shared buffer (no copy; "Read past end of buffer", unexpected end, beyond it); data in a file is
  // read into a new buffer and partial data in memory is copied out, both failing with "failed to fill
  // whole buffer" (unexpected end) when the data ends first. The state errors are `current_size`'s. The
  // read lock is held for this read only.
  IoResult<::corvane_blobs::util::Bytes> read_data_at(std::uint64_t offset, std::size_t len) const;
  // The same bytes and errors, but data in a file is read into a buffer taken from `buffers` (the
  // result views its first `len` bytes) rather than into a new zeroed one. `buffers` is only asked
  // when the data is in a file; it belongs to the caller and serves one read at a time.
  IoResult<::corvane_blobs::util::Bytes> read_data_at(std::uint64_t offset, std::size_t len, BlockBuffers& buffers) const;
  // Copies outboard bytes at `offset` into `out`: how many (0 at or past the end), one positioned read
  // for a file (which may be short or fail with kind interrupted: callers retry). State errors as above.
  IoResult<std::size_t> read_outboard_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // Writes one batch under the write lock: success installs and publishes the new state and returns
  // its entry-state update; failure leaves `Poisoned`, publishes nothing and returns the error. A state that is not loaded (`Initial`, `Loading`) or `Poisoned` takes
  // no batch: it stays as it is and the call fails as `current_size` does, so data is never reported
  // stored when it was not. `Complete` takes the batch without writing.
  IoResult<std::optional<EntryState>> write_batch(std::span<const ContentItem> batch,
                                                  const api::blobs::Bitfield& received, const StorageContext& ctx);

  // An import finished: a partial or absent state becomes `Complete` {data, outboard}; any other state
  // stays and the given content is dropped. Published either way.
  void complete_with(BytesOrFile data, BytesOrFile outboard);

  // The entity stops: a partial blob in files writes its ".bitfield"; the state becomes `Poisoned`
  // without publishing. Never fails (failures are logged).
  void persist_on_shutdown(const StorageContext& ctx);

  // Installs `state` and publishes (the loader, and the entity manager's reset to `Initial`).
  void install(BlobStorage state);

  // The loader's first step, under the write lock: `Initial` becomes `Loading` (published) and the
  // caller is the `Loader`; `Loading` means someone else loads (`Wait`); any other state is `Loaded`.
  enum class LoadRole { Loader, Wait, Loaded };
  LoadRole begin_load();
  // A loader that goes away without installing a state: `Loading` goes back to `Initial` (published),
  // so its waiters wake and one of them loads. Any other state is left alone.
  void abandon_load();
  bool is_loading() const;

  // Runs `f` on the state under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(storage_);
  }

  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  // `wake` runs once, after the next published change.
  void add_watcher(std::function<void()> wake);

 private:
  void wake_all();
  // Both read_data_at; `buffers` null: a new buffer. Under the read lock.
  IoResult<::corvane_blobs::util::Bytes> read_data_locked(std::uint64_t offset, std::size_t len, BlockBuffers* buffers) const;

  mutable std::shared_mutex mutex_;
  BlobStorage storage_;  // guarded by mutex_
  std::atomic<std::uint64_t> version_{0};
  std::mutex watchers_mutex_;
  std::vector<std::function<void()>> watchers_;  // guarded by watchers_mutex_
};

}  // namespace corvane_blobs::store::fs::trellane_file
