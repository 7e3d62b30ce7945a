#pragma once
// Serving Observe: the blob's state as the store has it now, whole, then one update per change
// (observe_delta.h) until the requester stops the response stream or the store's observation ends.
// The request's ranges do not restrict what is sent.
//
// Outcomes:
//   the requester stopped the stream, or the stream / connection can no longer be used
//                                  success, after DEBUG "observer closed"
//   the store cannot be asked, or its observation ends (before or after the first state)
//                                  ObserveStreamClosed
//   writing an update fails        RemoteClosed (cause: the write's I/O error)
// Each wait takes whichever of the store's next state and the stream's stop comes first; when both
// are ready the winner is drawn at random, so neither starves the other.

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/error.h"
#include "corvane_blobs/provider/observe_delta.h"
#include "corvane_blobs/provider/send_blob_ranges.h"

namespace corvane_blobs::provider {

// States the store's observation may run ahead of the requester.
inline constexpr std::size_t kObserveItemBuffer = 32;

// `request`, `side` and `store` must stay valid until the returned awaitable completes.
asio::awaitable<platform::error::Result<void, HandleObserveError>> handle_observe(
    const protocol::ObserveRequest& request, SendSide& side, const api::StoreClient& store);

// Writes one update (length prefix and body) and counts its bytes in `other_bytes_written`.
// `side` and `update` must stay valid until the returned awaitable completes.
asio::awaitable<platform::error::Result<void, platform::error::IoError>> send_observe_update(SendSide& side,
                                                                                           const ObserveUpdate& update);

}  // namespace corvane_blobs::provider
