#pragma once
// Reading an observation (`StoreClient::observe`): its first `Bitfield`, or every update as a stream.
//
// The store sends the blob's present state first and a new `Bitfield` whenever the blob's stored
// chunks or size change, until the receiver goes. The empty blob is never asked of the store: its
// handle yields one `Bitfield` {size 0, all chunks} and the end.

#include <optional>

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/blobs/pending_items.h"

namespace corvane_blobs::api::blobs {

// Delivers the request and returns the first `Bitfield` (the blob's present state); the rest of the
// stream goes with the handle. Errors: `Rpc` when the request cannot be delivered; `Inner` with
// "unexpected end of stream" when the stream closes before any item.
asio::awaitable<platform::error::Result<Bitfield, BlobApiError>> await_first_bitfield(ObserveHandle handle);

// The updates of an observation in the order the store sent them; it ends (and stays ended) when the
// store closes the stream. Dropping it drops the receiver, which ends the store's observation.
class ObserveUpdateStream {
 public:
  explicit ObserveUpdateStream(platform::async::Receiver<Bitfield> updates) : updates_(std::move(updates)) {}

  // The next update, waiting for one; nullopt at the end. Resumes on the caller's executor.
  asio::awaitable<std::optional<Bitfield>> next();
  // An update if one is ready now; nullopt when none is (`ended()` tells the end apart).
  std::optional<Bitfield> try_next();
  bool ended() const noexcept { return !updates_.has_value(); }

 private:
  std::optional<platform::async::Receiver<Bitfield>> updates_;
};

inline ObserveUpdateStream observe_update_stream(platform::async::Receiver<Bitfield> updates) {
  return ObserveUpdateStream(std::move(updates));
}

// The observation of the empty blob: a stream of capacity 1 holding {size 0, all chunks}, its sending
// end already closed. Made when awaited; never waits.
ObserveHandle::Pending empty_blob_observation();

}  // namespace corvane_blobs::api::blobs
