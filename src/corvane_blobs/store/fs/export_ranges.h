#pragma once
// Reading plain bytes of a blob (`ExportRangesRequest`): the body of the byte-range command on the
// blob's entity actor. Nothing is checked against the hash here; a partial blob can be read wherever
// its chunks are present.
//
// Each requested byte range, in order, is cut to the blob's size (an open last range runs to the end)
// and sent as `Data` items of at most 1024 bytes, cut at multiples of 1024 counted from the range's
// start; a range that is empty after the cut sends one `Data` without bytes at its clipped start. No
// item closes the stream: it ends when the sender goes. An empty request sends nothing.
//
// Before a range's first byte is read, every chunk it touches must be present in the bitfield taken
// once at the start; otherwise the read ends with one `Error` (kind other), "missing range: " + the
// chunks it needs ("RangeSet{0..20}") + ", present: " + the bitfield ("Bitfield { size: .., ranges: ..
// }"), after the items of the earlier ranges. Other `Error`s: the handle's (not found for a blob the
// store does not hold, "initial", "loading", "poisoned storage"), a read's ("failed to fill whole
// buffer", "Read past end of buffer"). A receiver that goes away ends the read at its next send.
//
// Sends wait for room, so a slow reader slows the read. The handle's read lock is held only inside each
// bitfield copy and each read, never across a send; data reads see the blob as it is at each read.
// Cancellation just ends it.

#include <memory>

#include "corvane_blobs/store/requests/export_ranges_item.h"
#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/fs/blob_state.h"
#include "platform/async/channel.h"

namespace corvane_blobs::store::fs {

asio::awaitable<void> export_ranges(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                    api::blobs::ExportRangesRequest request,
                                    platform::async::Sender<api::blobs::ExportRangesItem> tx);

}  // namespace corvane_blobs::store::fs
