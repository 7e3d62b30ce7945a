#pragma once
// Storing and loading a `Collection` (format/collection.h) through the blob API: the collection's two
// blobs go into and come out of a store like any other client's.

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/util/temp_tag.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace corvane_blobs::api {

// Stores `collection` through `store`: the metadata blob (Raw), then the root (HashSeq), each
// imported from memory with a global temp tag and awaited. The result is the root's temp tag, which
// keeps it (and through it the collection) alive; the metadata's tag is released on return. Errors:
// the failing import's. `collection` must stay valid until the returned awaitable completes.
platform::async::asio::awaitable<platform::error::Result<util::TempTag, BlobApiError>> store_collection(
    StoreClient store, const format::Collection& collection);

// Reads the root and then its entry 0 (the metadata) whole from `store` and builds the collection
// (`Collection::from_blobs`). Errors: a read's error (kept with its message and causes), "invalid
// hash sequence", and those of from_blobs.
platform::async::asio::awaitable<platform::error::Result<format::Collection>> load_collection(StoreClient store,
                                                                                               format::Hash root);

}  // namespace corvane_blobs::api
