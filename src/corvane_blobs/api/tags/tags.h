#pragma once
// Tags: durable, named references in the store's tag table that keep content through collections
// and restarts. `StoreClient::create_tag` makes one with a name the store chooses ("auto-" and the
// UTC time, store/fs/meta); `await_import_with_tag` imports content and tags it.

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/store/requests/requests.h"

namespace corvane_blobs::api::tags {

namespace asio = platform::async::asio;

// Drives `progress` as `await_import_done` does, then asks the store for a tag of the import's hash
// and format (on the client the import was made from) and returns its name with them. The import's
// temp tag is held until the store has answered, success or not, so the content stays referenced
// from the import's end until the tag exists; then it is released.
// Errors: `Inner` with the import's error, or with "unexpected end of stream" when the import's stream
// ends without its result (no tag is asked for); `Rpc` when the tag request cannot be delivered or its
// reply is lost (whether the store made the tag is then unknown); `Inner` with the store's error when
// it refused the tag.
asio::awaitable<platform::error::Result<blobs::TagInfo, BlobApiError>> await_import_with_tag(
    blobs::ImportProgress progress);

}  // namespace corvane_blobs::api::tags
