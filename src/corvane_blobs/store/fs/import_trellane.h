#pragma once
// The import of verified content into one blob (`ImportTrellaneRequest`): the body of the import
// command on the blob's entity actor. It cuts the item stream into batches, a run of parent pairs
// followed by the leaves below them, and writes each through `write_batch` (blob_state.h) with the
// chunks its leaves cover and the announced size; the blob becomes complete inside the write once
// every chunk of its size is present.
//
// The store does not check the items against the hash: every feeder must hand over only items it has
// verified itself (the requester's decoder, the receiver of a pushed stream). A leaf that reaches the
// blob's last chunk must end exactly at the announced size.
//
// The one reply: success once the stream ended and every batch was written, or the error that stopped
// it:
//   "invalid size" (kind invalid data)  a leaf reaching the last chunk ends before or after the size;
//                                       the batch in progress is not written
//   "write batch failed", "send update" from `write_batch`
// Batches written before an error stay written. A reply nobody waits for is dropped; the import still
// runs to its end. Receiving waits for the producer (a bounded channel, so a slow disk slows it down);
// no lock is held across a wait. Cancellation (the entity stops) ends it without a reply; finished
// batches stay.

#include <memory>

#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/fs/blob_state.h"
#include "platform/async/channel.h"
#include "platform/async/oneshot.h"

namespace corvane_blobs::store::fs {

asio::awaitable<void> import_trellane(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                      api::blobs::ImportTrellaneRequest request,
                                      platform::async::Receiver<api::blobs::ContentItem> items,
                                      platform::async::OneshotSender<IoResult<void>> reply);

}  // namespace corvane_blobs::store::fs
