#pragma once
// Loading and persisting the storage state of one blob's `BlobFileHandle`. Every per-blob command runs
// `load_trellane_file_state` before it looks at the state; the import of verified data writes through
// `write_batch`; an entity actor that stops runs `entity_stop_hook`.
//
// All of these run inside the blob's entity actor, where several commands of one hash interleave at
// their waits. The handle's lock is only taken for the short state swaps, never across a wait.
//
// Contexts: `StorageContext` refers to the store's options, file system, open-file registry and
// delete-set protect handle; the caller keeps them alive for the whole call (they live as long as the
// store). `MetaDb` is a copy of the metadata actor's sender.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/async/executor.h"

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/store/requests/content_item.h"
#include "corvane_blobs/store/fs/entity_stop_cause.h"
#include "corvane_blobs/store/fs/meta/meta_actor.h"
#include "corvane_blobs/store/fs/trellane_file/blob_file_handle.h"
#include "platform/async/wakeup.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

using trellane_file::BlobFileHandle;
using trellane_file::StorageContext;

// Completes once the handle's version differs from `seen` (at once if it already does). Resumes on the
// caller's executor. Cancellation ends the wait and leaves the handle untouched.
asio::awaitable<void> wait_for_change(std::shared_ptr<BlobFileHandle> handle, std::uint64_t seen);

// A `select` source over a handle's changes: ready once the handle's version differs from the one it
// last saw (at first the version when it was made); taking it remembers the current version. Used by
// one coroutine at a time.
class HandleChanges {
 public:
  explicit HandleChanges(std::shared_ptr<BlobFileHandle> handle) : source_(std::move(handle)) {}
  platform::async::detail::SelectSource& select_source() { return source_; }
  std::uint64_t select_take() { return source_.seen = source_.handle->version(); }

 private:
  struct Source final : platform::async::detail::SelectSource {
    explicit Source(std::shared_ptr<BlobFileHandle> h) : handle(std::move(h)), seen(handle->version()) {}
    bool poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) override;
    // A registered watcher cannot be withdrawn; it fires an abandoned wakeup at the next change.
    void unwatch(const platform::async::detail::Wakeup&) override {}
    std::shared_ptr<BlobFileHandle> handle;
    std::uint64_t seen;
  };
  Source source_;
};

// Turns `Initial` into the blob's real state: the first caller loads (from the metadata database and
// the blob's files) while every other caller waits for it. Returns once the state is neither `Initial`
// nor `Loading`, so a caller never sees either. Never fails: a failed load leaves `Poisoned`, which the
// caller then finds ("poisoned storage").
//
// States a load gives: the empty blob `Complete` (size 0) without asking the database; no entry
// `Absent`; a `Partial` entry its files (bitfield read or rebuilt; a partial blob whose files hold
// every chunk is made `Complete` and recorded, waiting for the database's reply); a `Complete` entry
// its data and outboard in memory or opened for reading (only the first of several outside paths).
//
// Cancellation: a loader cancelled before it installs the state puts `Initial` back and wakes the
// waiters, one of which then loads; a cancelled waiter just stops waiting.
asio::awaitable<void> load_trellane_file_state(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                               meta::MetaDb db);

// Writes one batch of verified items into the loaded state and queues the blob's new entry state (if
// it changed) with the metadata actor, waiting only for room in its queue. `bitfield` holds the chunks
// the batch proves and the blob's size. The items must already be verified against the hash: nothing
// is checked here.
//
// Errors (kind other):
//   "write batch failed"  the storage write failed (its error is the cause; the handle stays
//                         `Poisoned`, every later batch and read fails), or the state takes no data:
//                         `Poisoned`, or not loaded
//   "send update"         the metadata actor is gone; the new state is installed, the entry not queued
// A batch on a `Complete` blob succeeds without writing.
//
// Cancellation while queueing the entry state: the state is installed, the entry may not be queued.
asio::awaitable<IoResult<void>> write_batch(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                            meta::MetaDb db, std::vector<api::blobs::ContentItem> batch,
                                            api::blobs::Bitfield bitfield);

// The entity stops: TRACE "persist Hash(…) due to <cause>", then, inside the INFO span `persist`
// (field `hash`, the hash's first 5 bytes in hex), the handle's persist step: a partial blob in files
// writes its ".bitfield"; the handle is left `Poisoned` until it is reset. Never fails (failures are
// logged). Synchronous: nothing in it waits.
void entity_stop_hook(const Hash& hash, BlobFileHandle& handle, const StorageContext& ctx, EntityStopCause cause);

}  // namespace corvane_blobs::store::fs
