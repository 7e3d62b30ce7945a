#pragma once
// The last step of every import, run by the entity of the new hash: the content becomes the store's
// own. Temporary files move to the blob's owned places in the data directory (".data", ".otrl4"), the
// handle becomes complete, the entry state is recorded, and the import's progress stream gets its last
// item: `Finished` with the temp tag that protects the blob, or `Failed`.
//
// Durability: the import steps synced the temporary files before they handed the entry on; after the
// renames the data directory is synced, before the entry state is recorded, so a `Complete` entry
// never names a file that a power cut could lose.

#include <memory>

#include "corvane_blobs/store/fs/blob_state.h"
#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/store/fs/import/progress.h"
#include "corvane_blobs/util/temp_tag.h"

namespace corvane_blobs::store::fs {

// Finishes `entry` (for the handle's hash, `ctx.hash`) and sends the outcome on `progress` (a failed
// send is ignored); the temp tag travels in `Finished`, or is dropped (released) on a failure.
//
// Failures, each ending the finishing with its error in `Failed` (effects before it stay):
//   - a rename into the data directory fails: ERROR "failed to move temp file <p> to owned data
//     location <o>: <error>" (or "... owned outboard location ..."); the temporary file stays and
//     nothing is recorded (a partial blob's files of the same hash are never taken for the whole);
//   - the sync of the data directory, the open of the owned or outside data or of the owned outboard;
//   - the metadata actor: "send update", "receive update" or its own error (kind other); the handle
//     stays complete in memory, the files in their owned places.
// The empty blob's hash finishes at once: the entry's files are closed, nothing moves.
//
// Runs among the entity's other operations (on its executor); `ctx` refers to the store's long-lived
// parts and must outlive the call.
asio::awaitable<void> finish_import(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                    import::ImportEntry entry, ::corvane_blobs::util::TempTag tag, import::ProgressSender progress);

}  // namespace corvane_blobs::store::fs
