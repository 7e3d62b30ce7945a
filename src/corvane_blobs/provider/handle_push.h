#pragma once
// Serving Push: the requester sends a `PushRequest` and then, on the same stream, the blobs it names
// exactly as a provider answers a Get (per child with non-empty ranges, in child order: the size and
// the verified items of those ranges). Each blob is verified item by item and imported into the local
// store (get/import_verified_stream.h); nothing is written back.
//
// Child 0 is the root: its ranges are those of the first entry when that entry is child 0, else
// empty (nothing is read for it). A request of the root alone (`ChildRangesSeq::is_root_only`) ends
// there: DEBUG "push request complete". Otherwise the root is read from the local store as a hash
// sequence, never whole: its state first (a root not held complete: `ExportTrellane`; a size not a
// multiple of 32: `InvalidHashSeq`), then its hashes a window of 512 at a time, so the root must be
// held complete after the root's import, pushed now or held before. Each child k >= 1 with ranges is
// imported from the stream in turn; children beyond the end of the sequence have no effect, and the
// bytes left on the stream after the last import are not read.
//
// Errors: `Request` (an import failed: malformed, unverifiable, cut, or the store's failure; cause:
// the `BlobApiError`), `ExportTrellane` (reading the root back failed; cause: the `LocalHashSeqError`),
// `InvalidHashSeq`. Imports that completed before a failure stay. Nothing is logged for a failure.
//
// `source` reads the request's receive stream, positioned just after the request; the caller keeps
// it alive until the push ends and then stops the stream (on failure) or releases it.

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/error.h"
#include "corvane_blobs/util/stream.h"

namespace corvane_blobs::provider {

namespace asio = boost::asio;

// `request`, `source` and `store` must stay valid until the returned awaitable completes.
asio::awaitable<platform::error::Result<void, HandlePushError>> handle_push(const protocol::PushRequest& request,
                                                                           util::ByteSource& source,
                                                                           const api::StoreClient& store);

}  // namespace corvane_blobs::provider
