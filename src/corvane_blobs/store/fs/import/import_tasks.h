#pragma once
// The import tasks: one per import request (bytes, a byte stream, a file path), started by the store's
// request dispatch in the main loop's task set, inside the request's span. Each reports on the
// request's progress stream and ends a successful import by sending `FinishImport` on the context's
// internal command channel; a failure ends the stream with one `Failed` item.
//
// Each task runs inside an INFO span of target corvane_blobs::store::fs::import: "import_bytes" {data =
// the byte count}, "import_byte_stream", "import_path" {path}. If the internal command channel has
// closed, the entry is dropped with its open files and the requester's stream ends without a final item.
//
// Placement: the bytes and path tasks run where they are spawned (the main loop's worker) while their
// data takes the inline road; a larger one runs its body on a worker of its own (a body that panics then
// ends the import with one `Failed` "import task failed: ..."). The byte stream task is spawned on a
// worker of its own by the dispatch.

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/store_context.h"

namespace corvane_blobs::store::fs::import {

namespace asio = platform::async::asio;

asio::awaitable<void> import_task(api::Message<api::blobs::ImportBytes> request, std::shared_ptr<StoreContext> context);
asio::awaitable<void> import_task(api::Message<api::blobs::ImportByteStreamRequest> request, std::shared_ptr<StoreContext> context);
asio::awaitable<void> import_task(api::Message<api::blobs::ImportPathRequest> request, std::shared_ptr<StoreContext> context);

}  // namespace corvane_blobs::store::fs::import
