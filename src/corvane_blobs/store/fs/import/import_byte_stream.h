#pragma once
// The import of content whose size is not known in advance: chunks collected in memory while their
// total stays within the data inline limit, then written to a temporary import file of the store, and
// hashed with their outboard in one pass once the content is complete.
//
// Progress: `Copied` {running total} per chunk (try-sent while in memory, waiting once in the file; none
// for the chunk that moves the content to the file, nor for a single chunk), then `SizeKnown` {size}
// and `CopyFinished` (both wait), then the `OutboardHashed` reports of the hashing.

#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/requests/update_items.h"
#include "corvane_blobs/store/fs/import/import_context.h"
#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/store/fs/import/progress.h"
#include "platform/async/generator.h"

namespace corvane_blobs::store::fs::import {

using ByteStream = platform::async::Generator<IoResult<Bytes>>;

// The chunks of a requester's item channel: each `Chunk`'s bytes; the stream ends after `End`. A
// channel that ends without `End` yields one error of kind unexpected end of file (no message) and
// ends. The receiver lives inside the stream and is dropped with it.
ByteStream byte_stream_items(platform::async::Receiver<api::blobs::ByteStreamItem> items);

// A stream whose one item is `data` (shared, not copied).
ByteStream single_chunk_stream(Bytes data);

// Collects `stream` into a `Memory` source (at most the data inline limit, a single chunk kept as the
// same shared buffer) or a `TempFile` source (a new temporary import file, synced, open for reading and
// writing). Errors: the stream's error, the create or write error of the temporary file ("failed to
// write whole buffer", write zero), broken pipe when the requester is gone. A temporary file made
// before a failure stays. The stream is dropped before `SizeKnown` is sent.
asio::awaitable<IoResult<ImportSource>> receive_import_source(ByteStream stream, ImportContext ctx,
                                                             ProgressSender progress);

// receive_import_source, then the hashing step: the entry, or the first error.
asio::awaitable<IoResult<ImportEntry>> import_byte_stream(api::blobs::ImportByteStreamRequest request,
                                                         platform::async::Receiver<api::blobs::ByteStreamItem> items,
                                                         ImportContext ctx, ProgressSender progress);

}  // namespace corvane_blobs::store::fs::import
