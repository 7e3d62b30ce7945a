#pragma once
// The verified export of one blob (`ExportTrellaneRequest`): the body of the export command on the
// blob's entity actor. It sends the blob's size, then exactly the parent pairs and chunk groups a
// reader needs to check the requested chunk ranges, in pre-order, and `Finished`; every pair and group
// is checked against the hash before it is sent, and the first that does not verify ends the export
// with one `Failed` item (`ParentHashMismatch(node)`, `LeafHashMismatch(first chunk of the group)`, or
// `Io` for a read error). Written out back to back the items are the verified stream of
// docs/formats/verified-stream.md.
//
// What the receiver gets besides that:
//   - a blob the store does not know, or a handle that is `Poisoned`: only `Failed` with `Io`
//     (kind not found, or "poisoned storage");
//   - a partial blob whose size is not known yet (size 0, not the empty blob): no item at all;
//   - a partial blob: what is asked, up to the first pair or group that does not verify (requests are
//     not cut down to what the blob holds; an observation tells that).
// A group requested whole is one `Leaf` (complete data in memory is a slice of the shared buffer); a
// group requested in part is encoded in memory first and sent only when the whole group verified.
//
// Every send waits for room in the item channel; a receiver that goes away ends the export at its
// next send. Runs among the other commands of the blob's entity; no lock is held across a wait, and a
// concurrent write shows up as a mismatch, never as unverified data. Cancellation just ends it.

#include <memory>
#include <string>

#include "corvane_blobs/store/requests/encoded_item.h"
#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/fs/blob_state.h"
#include "platform/async/channel.h"

namespace corvane_blobs::store::fs {

asio::awaitable<void> encode_verified_ranges(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                             meta::MetaDb db, api::blobs::ExportTrellaneRequest request,
                                             platform::async::Sender<api::blobs::EncodedItem> tx);

// "RangeSet{0..10, 40..50}"; an open last range without its end ("RangeSet{200..}"); "RangeSet{}".
std::string range_set_text(const trellane::ChunkRangeSet& ranges);

}  // namespace corvane_blobs::store::fs
