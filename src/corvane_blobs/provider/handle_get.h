#pragma once
// Serving Get and GetMany: the blobs a request's per-child ranges select, one after the other, each
// as its size and verified ranges (send_blob_ranges.h), back to back in child order. A blob with
// empty ranges contributes nothing.
//
// Get: child 0 is the root, child k >= 1 the (k-1)-th hash of the root read as a hash sequence. The
// sequence is read only when a child is selected, and never whole: its state is taken from the store
// first (a root not held complete fails with `ExportTrellane`, a size not a multiple of 32 with
// `InvalidHashSeq`), then its hashes a window of 512 at a time (api/local_hash_seq.h), so a Get of
// the children of a multi-gigabyte raw blob costs no more memory than one of a small one. Children
// beyond the end of the sequence end the walk at once, with success.
//
// GetMany: child i is the i-th listed hash; entries beyond the list have no effect.
//
// With a set of served roots, a child that is not allowed ends the request as a refused one would
// (`ExportTrellane` caused by a `Permission` refusal: stream code 1). The request's root or listed
// hashes are checked before this runs (provider_stream.h).
//
// Failures come after whatever was written before them; the caller resets the stream with
// `stream_error_code` of the error (3, or 1 / 2 for a refusal).

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/protocol/request.h"
#include "corvane_blobs/provider/error.h"
#include "corvane_blobs/provider/send_blob_ranges.h"
#include "corvane_blobs/provider/served_roots.h"

namespace corvane_blobs::provider {

// `request`, `side`, `store` and `*served` must stay valid until the returned awaitable completes.
asio::awaitable<platform::error::Result<void, HandleGetError>> handle_get(const protocol::GetRequest& request,
                                                                         SendSide& side, const api::StoreClient& store,
                                                                         const ServedRoots* served);

// `request`, `side` and `store` must stay valid until the returned awaitable completes.
asio::awaitable<platform::error::Result<void, HandleGetManyError>> handle_get_many(
    const protocol::GetManyRequest& request, SendSide& side, const api::StoreClient& store);

// The ranges of child `index`: those of the last entry whose first child is at most `index`, empty
// before the first entry.
trellane::ChunkRangeSet ranges_of_child(const trellane::ChildRangesSeq& ranges, std::uint64_t index);

}  // namespace corvane_blobs::provider
