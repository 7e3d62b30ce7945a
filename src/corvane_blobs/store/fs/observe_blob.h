#pragma once
// Observing one blob (`ObserveRequest`): the body of the observe command on the blob's entity actor.
// It sends the blob's `Bitfield` (size and present chunks) at once, then again, whole, after every
// change of the handle's state (changes that come while it is busy collapse into one update), until
// the receiver goes away. A blob the store does not know is size 0 with no chunks; a complete one is
// its size with every chunk.
//
// A handle found `Poisoned` (a failed load or batch write: damaged stored data), for the first update
// or a later one, ends the observation without sending: the observer sees its stream end.
//
// Never holds the handle's lock while it waits or sends; an idle observation costs nothing until the
// handle changes or the receiver closes (whichever comes first, picked at random when both are
// ready). Cancellation just ends it.

#include <memory>

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/fs/blob_state.h"
#include "platform/async/channel.h"

namespace corvane_blobs::store::fs {

asio::awaitable<void> observe_blob(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                   api::blobs::ObserveRequest request,
                                   platform::async::Sender<api::blobs::Bitfield> tx);

}  // namespace corvane_blobs::store::fs
