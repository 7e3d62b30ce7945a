#pragma once
// `await_export_path`: drives an export to a path (`StoreClient::export_path`) to its end.

#include <cstdint>

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/blobs/pending_items.h"

namespace corvane_blobs::api::blobs {

// Delivers the request and reads its items: the size of the last `SizeKnown` once `Finished`
// arrives. Errors: `Rpc` when the request cannot be delivered; `Inner` with the store's error for
// `Failed`; `Inner` with "unexpected end of stream" for a `Finished` before any `SizeKnown` or a
// stream that closes before its final item. The handle and any items left go when it returns.
asio::awaitable<platform::error::Result<std::uint64_t, BlobApiError>> await_export_path(ExportPathProgress progress);

}  // namespace corvane_blobs::api::blobs
