/*
 * Holds one blob's storage state behind a shared mutex. Reads lock it shared and choose their
 * source by the current state: memory, partial files or a complete blob. Batches and state changes
 * lock it exclusively. `begin_load` moves Initial to Loading, and `install` or `abandon_load` can
 * take it out again. Changes announced to watchers first raise `version_` under the lock and call
 * the watchers after releasing it, so a callback may use the handle again without deadlocking.
 */
#include "corvane_blobs/store/fs/trellane_file/blob_file_handle.h"

#include <algorithm>

#include "platform/log/log.h"

namespace corvane_blobs::store::fs::trellane_file {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

// Gives the error for a state without data; Absent alone is "not found". Callers deal with the
// loaded states first, since those would fall through to the last return.
IoError unusable(const BlobStorage& s) {
  if (std::holds_alternative<Initial>(s.value)) return IoError(IoKind::Other, "initial");
  if (std::holds_alternative<Loading>(s.value)) return IoError(IoKind::Other, "loading");
  if (std::holds_alternative<Absent>(s.value)) return IoError(IoKind::NotFound, "");
  return IoError(IoKind::Other, "poisoned storage");
}

bool is_loaded(const BlobStorage& s) {
  return std::holds_alternative<PartialMemState>(s.value) || std::holds_alternative<PartialFileState>(s.value) ||
         std::holds_alternative<CompleteState>(s.value);
}

}  // namespace

IoResult<std::uint64_t> BlobFileHandle::current_size() const {
  std::shared_lock lock(mutex_);
  if (!is_loaded(storage_)) return unexpected(unusable(storage_));
  // Partial files take the size from their sizes file, so this path can fail with a read error;
  // the other loaded states take it from the bitfield.
  if (const auto* files = std::get_if<PartialFileState>(&storage_.value)) return read_last_size(*files->sizes.file);
  return storage_.bitfield().size();
}

IoResult<api::blobs::Bitfield> BlobFileHandle::bitfield() const {
  std::shared_lock lock(mutex_);
  if (!is_loaded(storage_)) return unexpected(unusable(storage_));
  return storage_.bitfield();
}

namespace {

IoError short_data() { return IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"); }

IoResult<::corvane_blobs::util::Bytes> read_file_at(const BlobFile& file, std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> buf(len);
  if (auto ok = read_exact_at(file, offset, buf); !ok) return unexpected(ok.error());
  return ::corvane_blobs::util::Bytes(std::move(buf));
}

IoResult<::corvane_blobs::util::Bytes> read_file_into(const BlobFile& file, std::uint64_t offset, std::size_t len,
                                           BlockBuffers& buffers) {
  auto buf = buffers.take(len);
  // The taken buffer may be longer than `len`. Only its first `len` bytes are filled, and the
  // slice below keeps the rest out of the result.
  if (auto ok = read_exact_at(file, offset, std::span(*buf).first(len)); !ok) return unexpected(ok.error());
  return ::corvane_blobs::util::Bytes(::corvane_blobs::util::Bytes::Buffer(std::move(buf))).slice(0, len);
}

IoResult<::corvane_blobs::util::Bytes> copy_out(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::size_t len) {
  // Two tests instead of `offset + len`, which could overflow. With 100 bytes, offset 90 and
  // length 20 fail because 20 > 10, while offset 100 and length 0 give an empty result.
  if (offset > bytes.size() || len > bytes.size() - offset) return unexpected(short_data());
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  return ::corvane_blobs::util::Bytes(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(len)));
}

// Copies what there is, as a short read does: 100 bytes read at offset 90 into a buffer of 64 give
// 10, and an offset at or past the end gives 0.
std::size_t copy_into(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= bytes.size()) return 0;
  const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - static_cast<std::size_t>(offset));
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
  return n;
}

}  // namespace

IoResult<::corvane_blobs::util::Bytes> BlobFileHandle::read_data_at(std::uint64_t offset, std::size_t len) const {
  std::shared_lock lock(mutex_);
  return read_data_locked(offset, len, nullptr);
}

IoResult<::corvane_blobs::util::Bytes> BlobFileHandle::read_data_at(std::uint64_t offset, std::size_t len,
                                                         BlockBuffers& buffers) const {
  std::shared_lock lock(mutex_);
  return read_data_locked(offset, len, &buffers);
}

// The caller must hold `mutex_`, as both `read_data_at` overloads do. `buffers` may be null and
// matters for file reads only.
IoResult<::corvane_blobs::util::Bytes> BlobFileHandle::read_data_locked(std::uint64_t offset, std::size_t len,
                                                             BlockBuffers* buffers) const {
  const auto from_file = [&](const BlobFile& file) {
    return buffers != nullptr ? read_file_into(file, offset, len, *buffers) : read_file_at(file, offset, len);
  };
  if (const auto* complete = std::get_if<CompleteState>(&storage_.value)) {
    if (const auto* bytes = std::get_if<SharedBytes>(&complete->data)) {
      const ::corvane_blobs::util::Bytes all(*bytes);
      if (offset > all.size() || len > all.size() - offset) {
        return unexpected(IoError(IoKind::UnexpectedEof, "Read past end of buffer"));
      }
      return all.slice(static_cast<std::size_t>(offset), len);
    }
    return from_file(*std::get<SizedFile>(complete->data).file);
  }
  if (const auto* files = std::get_if<PartialFileState>(&storage_.value)) return from_file(*files->data.file);
  // Copied while the lock is held: the result outlives the lock, and a later batch works on this
  // same state.
  if (const auto* mem = std::get_if<PartialMemState>(&storage_.value)) return copy_out(mem->data.bytes(), offset, len);
  return unexpected(unusable(storage_));
}

// May fill less than `out` and returns the number of bytes read, whereas `read_data_at` treats a
// range past the end as an error.
IoResult<std::size_t> BlobFileHandle::read_outboard_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::shared_lock lock(mutex_);
  if (const auto* complete = std::get_if<CompleteState>(&storage_.value)) {
    if (const auto* bytes = std::get_if<SharedBytes>(&complete->outboard)) {
      // A null outboard pointer counts as an empty outboard, so the read gives 0 bytes.
      return *bytes ? copy_into(**bytes, offset, out) : 0;
    }
    return std::get<SizedFile>(complete->outboard).file->read_at(offset, out);
  }
  if (const auto* files = std::get_if<PartialFileState>(&storage_.value)) return files->outboard.file->read_at(offset, out);
  if (const auto* mem = std::get_if<PartialMemState>(&storage_.value)) return copy_into(mem->outboard.bytes(), offset, out);
  return unexpected(unusable(storage_));
}

IoResult<std::optional<EntryState>> BlobFileHandle::write_batch(std::span<const ContentItem> batch,
                                                                const api::blobs::Bitfield& received,
                                                                const StorageContext& ctx) {
  std::optional<EntryState> update;
  {
    std::unique_lock lock(mutex_);
    // Absent is let through beside the loaded states, so a batch can be the first data of a blob.
    // Initial, Loading and Poisoned are refused with the state unchanged.
    if (!is_loaded(storage_) && !std::holds_alternative<Absent>(storage_.value)) {
      return unexpected(unusable(storage_));
    }
    // Nobody sees the state while the batch runs (the lock is held): a failed batch leaves `Poisoned`.
    auto written = storage_.apply_batch(batch, received, ctx);
    if (!written) {
      storage_ = Poisoned{};
      return unexpected(written.error());
    }
    update = std::move(*written);
    // Raised before the wake, so a woken watcher already sees the new value. A step of 2 leaves
    // the lowest bit as it was.
    version_.fetch_add(2, std::memory_order_acq_rel);
  }
  wake_all();
  return update;
}

void BlobFileHandle::complete_with(BytesOrFile data, BytesOrFile outboard) {
  // Declared outside the locked block, so the old state, which may hold open files, is destroyed
  // after the lock is released.
  BlobStorage replaced;
  {
    std::unique_lock lock(mutex_);
    const auto& v = storage_.value;
    // In any other state, one already complete included, the arguments are dropped and the storage
    // stays as it is; the version step and the wake still follow.
    if (std::holds_alternative<Absent>(v) || std::holds_alternative<PartialMemState>(v) ||
        std::holds_alternative<PartialFileState>(v)) {
      replaced = std::move(storage_);
      storage_ = CompleteState{std::move(data), std::move(outboard)};
    }
    version_.fetch_add(2, std::memory_order_acq_rel);
  }
  wake_all();
}

// Leaves Poisoned behind, so later batches are refused and cannot change the files after their
// bitfield was written. Only partial files have anything to flush here. A failed flush is logged
// and not returned, and the lock is held until the flush ends.
void BlobFileHandle::persist_on_shutdown(const StorageContext& ctx) {
  std::unique_lock lock(mutex_);
  BlobStorage taken = std::move(storage_);
  storage_ = Poisoned{};
  if (auto* files = std::get_if<PartialFileState>(&taken.value)) {
    const auto path = ctx.options.path.bitfield_file(ctx.hash);
    KESTRUNE_TRACE("corvane_blobs::store::fs",
                   "writing bitfield for hash " + ctx.hash.to_hex() + " to " + path.string());
    if (auto ok = files->flush_with_bitfield(ctx, path); !ok) {
      KESTRUNE_ERROR("corvane_blobs::store::fs", "failed to write bitfield for " + ctx.hash.to_hex() + " at " +
                                                     path.string() + ": " + ok.error().chain());
    }
  }
}

// Replaces whatever state is there without checking it, unlike `complete_with`; the old one is
// destroyed after the lock is released.
void BlobFileHandle::install(BlobStorage state) {
  BlobStorage replaced;
  {
    std::unique_lock lock(mutex_);
    replaced = std::move(storage_);
    storage_ = std::move(state);
    version_.fetch_add(2, std::memory_order_acq_rel);
  }
  wake_all();
}

// The test and the switch to Loading share one exclusive lock, so of two callers that meet
// Initial, the first becomes Loader and the second gets Wait. Loaded means only that there is no
// load to start: Absent and Poisoned answer it too.
BlobFileHandle::LoadRole BlobFileHandle::begin_load() {
  {
    std::unique_lock lock(mutex_);
    if (std::holds_alternative<Loading>(storage_.value)) return LoadRole::Wait;
    if (!std::holds_alternative<Initial>(storage_.value)) return LoadRole::Loaded;
    storage_ = Loading{};
    version_.fetch_add(2, std::memory_order_acq_rel);
  }
  wake_all();
  return LoadRole::Loader;
}

void BlobFileHandle::abandon_load() {
  {
    std::unique_lock lock(mutex_);
    // Only a load still under way is taken back, so a call after `install` does not undo the
    // installed state. Back at Initial, the next `begin_load` makes its caller the Loader.
    if (!std::holds_alternative<Loading>(storage_.value)) return;
    storage_ = Initial{};
    version_.fetch_add(2, std::memory_order_acq_rel);
  }
  wake_all();
}

bool BlobFileHandle::is_loading() const {
  std::shared_lock lock(mutex_);
  return std::holds_alternative<Loading>(storage_.value);
}

// Each watcher is called for one wake only and must be added again for the next. Adding does not
// look at the state, so a caller should check it afterwards or it can miss a change made just
// before.
void BlobFileHandle::add_watcher(std::function<void()> wake) {
  std::lock_guard lock(watchers_mutex_);
  watchers_.push_back(std::move(wake));
}

void BlobFileHandle::wake_all() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(watchers_mutex_);
    // Swapped out so that the callbacks run without `watchers_mutex_`: one that calls
    // `add_watcher` does not deadlock, and its entry waits for the next change.
    woken.swap(watchers_);
  }
  for (auto& w : woken) w();
}

}  // namespace corvane_blobs::store::fs::trellane_file
